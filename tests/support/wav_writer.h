// Builds WAV files byte by byte for tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

// The defaults describe 16 kHz mono 16-bit PCM. sub_format reaches the file when format is 0xFFFE
// and is ignored otherwise.
struct WavSpec {
    uint16_t format = 1;  // 1 integer PCM, 3 float, 0xFFFE extensible
    uint16_t channels = 1;
    uint32_t rate = 16000;
    uint16_t bits = 16;
    uint16_t sub_format = 1;  // the real tag inside an extensible chunk
};

// Low byte first, as RIFF requires: 0x1234 is written as 34 12.
inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// The declared size is separate from the body, so a caller can state a length that differs from
// the bytes written. Exactly four characters of `id` are copied, so it must hold at least four.
inline void put_chunk(std::vector<uint8_t>& out, const char* id, const std::vector<uint8_t>& body,
                      uint32_t declared_size) {
    out.insert(out.end(), id, id + 4);
    put_u32(out, declared_size);
    out.insert(out.end(), body.begin(), body.end());
    // RIFF chunks start on even offsets. The padding byte is not counted in the declared size.
    if (body.size() % 2 == 1) out.push_back(0);
}

inline std::vector<uint8_t> fmt_chunk_body(const WavSpec& s) {
    std::vector<uint8_t> f;
    put_u16(f, s.format);
    put_u16(f, s.channels);
    put_u32(f, s.rate);
    // Bytes per second, then bytes per frame: the defaults give 32000 and 2.
    put_u32(f, s.rate * s.channels * (s.bits / 8));
    put_u16(f, uint16_t(s.channels * (s.bits / 8)));
    put_u16(f, s.bits);
    if (s.format == 0xFFFE) {
        // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and a
        // 16-byte GUID whose first two bytes are the sub-format.
        put_u16(f, 22);
        put_u16(f, s.bits);
        put_u32(f, 0);
        put_u16(f, s.sub_format);
        const uint8_t guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        f.insert(f.end(), guid_tail, guid_tail + 14);
    }
    return f;
}

// A RIFF/WAVE file holding `data` as its sample bytes, with optional extra
// chunks before the data.
inline std::vector<uint8_t> wav_bytes(const WavSpec& spec, const std::vector<uint8_t>& data,
                                      const std::vector<std::pair<std::string, std::vector<uint8_t>>>& extra = {},
                                      bool with_fmt = true) {
    std::vector<uint8_t> body;
    body.insert(body.end(), {'W', 'A', 'V', 'E'});
    if (with_fmt) {
        const std::vector<uint8_t> f = fmt_chunk_body(spec);
        put_chunk(body, "fmt ", f, uint32_t(f.size()));
    }
    for (const auto& [id, bytes] : extra) put_chunk(body, id.c_str(), bytes, uint32_t(bytes.size()));
    put_chunk(body, "data", data, uint32_t(data.size()));
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    // Counts "WAVE" and the chunks, but not the 8 bytes of RIFF header. Four data bytes with a
    // plain fmt chunk give 4 + 24 + 12 = 40.
    put_u32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline std::vector<uint8_t> pcm16(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> out;
    // The cast keeps the two's complement bits, so -2 is written as FE FF.
    for (int16_t s : samples) put_u16(out, uint16_t(s));
    return out;
}

inline std::vector<uint8_t> float32(const std::vector<float>& samples) {
    std::vector<uint8_t> out(samples.size() * 4);
    // Copies the floats in the host's byte order, which matches WAV on a little-endian machine.
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

}  // namespace test_support
