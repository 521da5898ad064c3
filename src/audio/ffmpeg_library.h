#pragma once
// The FFmpeg libraries, opened on the first decode instead of at program
// start: with the codec libraries they bring they are a fifth of what the
// loader would map and bind before `main`.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "utils/result.h"

namespace audio::ffmpeg {

// The functions the decoders call, under FFmpeg's own names.
struct Library {
    decltype(&::av_strerror) av_strerror;
    decltype(&::av_dict_set) av_dict_set;
    decltype(&::av_dict_free) av_dict_free;
    decltype(&::av_frame_alloc) av_frame_alloc;
    decltype(&::av_frame_free) av_frame_free;
    decltype(&::av_frame_unref) av_frame_unref;
    decltype(&::av_channel_layout_compare) av_channel_layout_compare;
    decltype(&::av_channel_layout_copy) av_channel_layout_copy;
    decltype(&::av_channel_layout_uninit) av_channel_layout_uninit;
    decltype(&::swr_alloc_set_opts2) swr_alloc_set_opts2;
    decltype(&::swr_init) swr_init;
    decltype(&::swr_convert) swr_convert;
    decltype(&::swr_free) swr_free;
    decltype(&::avcodec_find_decoder) avcodec_find_decoder;
    decltype(&::avcodec_get_name) avcodec_get_name;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_send_packet) avcodec_send_packet;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame;
    decltype(&::av_packet_alloc) av_packet_alloc;
    decltype(&::av_packet_free) av_packet_free;
    decltype(&::av_packet_unref) av_packet_unref;
    decltype(&::av_find_input_format) av_find_input_format;
    decltype(&::avformat_open_input) avformat_open_input;
    decltype(&::avformat_close_input) avformat_close_input;
    decltype(&::avformat_find_stream_info) avformat_find_stream_info;
    decltype(&::av_find_best_stream) av_find_best_stream;
    decltype(&::av_read_frame) av_read_frame;
    decltype(&::avio_open2) avio_open2;
    decltype(&::avio_closep) avio_closep;
    decltype(&::av_probe_input_buffer2) av_probe_input_buffer2;
};

// Opens the libraries of the versions built against on the first call (any
// thread); later calls give the same libraries or the same error.
utils::Result<const Library*> library();

// The libraries, for code that runs only once a library() call succeeded
// (an opened file or codec holds them).
const Library& opened();

}  // namespace audio::ffmpeg
