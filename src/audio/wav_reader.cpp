#include "audio/wav_reader.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "audio/limits.h"
#include "utils/text.h"

namespace commands::transcribe {

namespace {

constexpr uint16_t k_format_pcm = 1;
constexpr uint16_t k_format_float = 3;
constexpr uint16_t k_format_extensible = 0xFFFE;
constexpr uint32_t k_target_rate = 16000;

uint16_t u16_at(const std::vector<uint8_t>& b, size_t p) { return uint16_t(b[p] | b[p + 1] << 8); }

uint32_t u32_at(const std::vector<uint8_t>& b, size_t p) {
    return uint32_t(b[p]) | uint32_t(b[p + 1]) << 8 | uint32_t(b[p + 2]) << 16 | uint32_t(b[p + 3]) << 24;
}

// Offset of the first chunk with `id` after the RIFF header, or npos.
size_t find_chunk(const std::vector<uint8_t>& b, const char* id) {
    size_t p = 12;
    while (p + 8 < b.size()) {
        const uint32_t size = u32_at(b, p + 4);
        if (std::memcmp(b.data() + p, id, 4) == 0) return p;
        const uint64_t next = uint64_t(p) + 8 + size + (size & 1u);
        if (next >= b.size()) break;
        p = static_cast<size_t>(next);
    }
    return std::string::npos;
}

struct Format {
    uint16_t tag = k_format_pcm;
    uint16_t channels = 1;
    uint32_t rate = k_target_rate;
    uint16_t bits = 16;
};

utils::Result<Format> read_format(const std::vector<uint8_t>& b) {
    Format f;
    const size_t p = find_chunk(b, "fmt ");
    if (p == std::string::npos) return f;  // headerless data: 16 kHz mono 16-bit
    if (p + 24 > b.size()) return utils::fail("Invalid WAV file: format chunk is truncated");
    f.tag = u16_at(b, p + 8);
    f.channels = u16_at(b, p + 10);
    f.rate = u32_at(b, p + 12);
    f.bits = u16_at(b, p + 22);
    if (f.tag == k_format_extensible) {
        // The sub-format's first two bytes carry the real tag.
        if (u32_at(b, p + 4) < 40 || p + 34 > b.size()) {
            return utils::fail("Invalid WAV file: extensible format chunk is truncated");
        }
        f.tag = u16_at(b, p + 32);
    }
    if (f.channels == 0) return utils::fail("Invalid WAV file: zero channels");
    if (f.rate == 0) return utils::fail("Invalid WAV file: zero sample rate");
    if (std::optional<std::string> unusual = audio::unusual_format(f.rate, f.channels)) {
        return utils::fail("Unsupported WAV file: " + *unusual);
    }
    const bool pcm_ok = f.tag == k_format_pcm && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
    const bool float_ok = f.tag == k_format_float && (f.bits == 32 || f.bits == 64);
    if (!pcm_ok && !float_ok) {
        return utils::fail("Unsupported WAV encoding: format " + std::to_string(f.tag) + " with " +
                           std::to_string(f.bits) + " bits per sample");
    }
    return f;
}

float sample_at(const uint8_t* s, const Format& f) {
    if (f.tag == k_format_float) {
        if (f.bits == 64) {
            double d;
            std::memcpy(&d, s, 8);
            return static_cast<float>(d);
        }
        float v;
        std::memcpy(&v, s, 4);
        return v;
    }
    switch (f.bits) {
        case 8: return (float(s[0]) - 128.0f) / 128.0f;  // 8-bit WAV is unsigned
        case 16: return float(int16_t(uint16_t(s[0] | s[1] << 8))) / 32768.0f;
        case 24: {
            int32_t v = int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24) >> 8;
            return float(v) / 8388608.0f;
        }
        default: {
            int32_t v;
            std::memcpy(&v, s, 4);
            return float(double(v) / 2147483648.0);
        }
    }
}

}  // namespace

std::vector<float> resample_to_16k(const std::vector<float>& samples, uint32_t rate) {
    if (rate == k_target_rate) return samples;
    if (rate == 0) return {};
    const float ratio = float(rate) / float(k_target_rate);
    const auto n_out = static_cast<size_t>(float(samples.size()) / ratio);
    std::vector<float> out;
    out.reserve(n_out);
    for (size_t j = 0; j < n_out; ++j) {
        const auto index = static_cast<size_t>(ratio * float(j));
        if (index >= samples.size()) continue;
        out.push_back(samples[index]);
    }
    return out;
}

utils::Result<std::vector<float>> decode_wav_bytes(const std::vector<uint8_t>& b) {
    if (b.size() < 44) return utils::fail("Invalid WAV file: too small");
    if (std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        return utils::fail("Invalid WAV file: missing RIFF/WAVE header");
    }
    utils::Result<Format> format = read_format(b);
    if (!format) return std::move(format).take_error();
    const Format& f = *format;

    const size_t p = find_chunk(b, "data");
    if (p == std::string::npos) return utils::fail("Could not find audio data in WAV file");
    const size_t begin = p + 8;
    const size_t end = static_cast<size_t>(std::min<uint64_t>(uint64_t(begin) + u32_at(b, p + 4), b.size()));
    const size_t width = f.bits / 8;
    const size_t frame = width * f.channels;
    const size_t n_frames = (end - begin) / frame;

    // Mean of the channels of each frame; a trailing partial frame is dropped.
    std::vector<float> mono(n_frames);
    for (size_t i = 0; i < n_frames; ++i) {
        const uint8_t* s = b.data() + begin + i * frame;
        float sum = 0.0f;
        for (size_t c = 0; c < f.channels; ++c) sum += sample_at(s + c * width, f);
        mono[i] = f.channels == 2 ? sum * 0.5f : sum / float(f.channels);
    }
    return resample_to_16k(mono, f.rate);
}

utils::Result<std::vector<float>> decode_audio_to_samples(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return utils::fail("Audio file not found: " + path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return utils::fail("Failed to read audio file: " + std::string(std::strerror(errno)));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return utils::fail("Failed to read audio file: " + std::string(std::strerror(errno)));

    std::string extension = std::filesystem::path(path).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    extension = utils::is_valid_utf8(extension) ? utils::to_lower(extension) : std::string();
    if (extension == "mp3" || extension == "ogg" || extension == "webm") {
        return utils::fail("Audio format '" + extension +
                           "' not supported in this context. Use streaming transcription or convert to WAV.");
    }
    if (extension != "wav") return utils::fail("Unknown audio format: " + extension);
    return decode_wav_bytes(bytes);
}

}  // namespace commands::transcribe
