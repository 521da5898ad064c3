/*
 * Loads the FFmpeg shared libraries with dlopen and fills one table of function pointers from
 * them, once per process. library() triggers the loading and hands out either the table or the
 * first error met; opened() goes through library() and gives the bare table. Both rest on the same
 * static result, so a failed load is not tried again before the program restarts.
 */
#include "audio/ffmpeg_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

extern "C" {
#include <libavutil/macros.h>
}

namespace audio::ffmpeg {

namespace {

// The sonames of the major versions the headers describe.
constexpr const char* kAvutil = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
constexpr const char* kSwresample = "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR);
constexpr const char* kAvcodec = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kAvformat = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

// The table being filled and the first failure met. Once error is set, further open and bind calls
// do nothing, so open_all needs no checks between its steps and the first cause is the one
// reported.
struct Opening {
    Library library{};
    std::string error;

    void* open(const char* soname) {
        if (!error.empty()) return nullptr;
        // RTLD_NOW resolves the library's symbols here, so an unusable library fails with a
        // message now instead of in the middle of a decode. RTLD_LOCAL keeps its symbols out of
        // later global lookups.
        void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) error = fmt::format("the FFmpeg library {} cannot be loaded: {}", soname, ::dlerror());
        return handle;
    }

    template <class Function>
    void bind(void* handle, Function& function, const char* name) {
        if (handle == nullptr || !error.empty()) return;
        function = reinterpret_cast<Function>(::dlsym(handle, name));
        if (function == nullptr) error = fmt::format("the FFmpeg function {} is missing", name);
    }
};

// The handles stay open for the program's life.
Opening open_all() {
    Opening o;
    Library& l = o.library;
    // Dependencies come before the libraries that need them, so a missing libavutil is reported
    // under its own name.
    void* avutil = o.open(kAvutil);
    void* swresample = o.open(kSwresample);
    void* avcodec = o.open(kAvcodec);
    void* avformat = o.open(kAvformat);
// One name gives both the table member and the symbol looked up, so they cannot differ:
// av_strerror becomes o.bind(avutil, l.av_strerror, "av_strerror").
#define TILOMA_BIND(handle, name) o.bind(handle, l.name, #name)
    TILOMA_BIND(avutil, av_strerror);
    TILOMA_BIND(avutil, av_dict_set);
    TILOMA_BIND(avutil, av_dict_free);
    TILOMA_BIND(avutil, av_frame_alloc);
    TILOMA_BIND(avutil, av_frame_free);
    TILOMA_BIND(avutil, av_frame_unref);
    TILOMA_BIND(avutil, av_channel_layout_compare);
    TILOMA_BIND(avutil, av_channel_layout_copy);
    TILOMA_BIND(avutil, av_channel_layout_uninit);
    TILOMA_BIND(swresample, swr_alloc_set_opts2);
    TILOMA_BIND(swresample, swr_init);
    TILOMA_BIND(swresample, swr_convert);
    TILOMA_BIND(swresample, swr_free);
    TILOMA_BIND(avcodec, avcodec_find_decoder);
    TILOMA_BIND(avcodec, avcodec_get_name);
    TILOMA_BIND(avcodec, avcodec_alloc_context3);
    TILOMA_BIND(avcodec, avcodec_free_context);
    TILOMA_BIND(avcodec, avcodec_parameters_to_context);
    TILOMA_BIND(avcodec, avcodec_open2);
    TILOMA_BIND(avcodec, avcodec_send_packet);
    TILOMA_BIND(avcodec, avcodec_receive_frame);
    TILOMA_BIND(avcodec, av_packet_alloc);
    TILOMA_BIND(avcodec, av_packet_free);
    TILOMA_BIND(avcodec, av_packet_unref);
    TILOMA_BIND(avformat, av_find_input_format);
    TILOMA_BIND(avformat, avformat_open_input);
    TILOMA_BIND(avformat, avformat_close_input);
    TILOMA_BIND(avformat, avformat_find_stream_info);
    TILOMA_BIND(avformat, av_find_best_stream);
    TILOMA_BIND(avformat, av_read_frame);
    TILOMA_BIND(avformat, avio_open2);
    TILOMA_BIND(avformat, avio_closep);
    TILOMA_BIND(avformat, av_probe_input_buffer2);
#undef TILOMA_BIND
    return o;
}

}  // namespace

utils::Result<const Library*> library() {
    // Initialisation of a local static is thread-safe: callers that arrive during the first load
    // wait for it to finish.
    static const Opening opened = open_all();
    if (!opened.error.empty()) return utils::fail(opened.error);
    return &opened.library;
}

const Library& opened() {
    // The check runs once; later calls just read the pointer, which stays valid because the table
    // is static.
    static const Library* const loaded = [] {
        auto found = library();
        if (!found) std::abort();  // no file or codec is open without the libraries
        return *found;
    }();
    return *loaded;
}

}  // namespace audio::ffmpeg
