#pragma once
// Opening an audio file with the FFmpeg libraries; shared by the decoders.

#include <memory>
#include <string>

#include "audio/decoder.h"
#include "audio/ffmpeg_library.h"
#include "utils/result.h"

namespace audio::decoder::detail {

struct FormatCloser {
    void operator()(AVFormatContext* context) const { ffmpeg::opened().avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { ffmpeg::opened().avcodec_free_context(&context); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;

// FFmpeg's text for an error code.
std::string av_error_text(int code);

struct Input {
    FormatPtr format;
    int stream_index = -1;
};

// Opens the file (its system error when it cannot be read; a decode
// failure when the FFmpeg libraries cannot be loaded), probes the
// container with the extension as a hint and picks the default audio track.
utils::Result<Input> open_input(const std::string& path);

// A decoder for the input's track, opened.
utils::Result<CodecPtr> open_codec(const Input& input);

}  // namespace audio::decoder::detail
