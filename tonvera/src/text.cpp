/*
 * Turns arbitrary bytes into well-formed UTF-8 in one left-to-right pass, where valid_sequence
 * judges each position and the loop copies the sequence or substitutes U+FFFD, then advances by
 * the reported length.
 */
#include "tonvera/text.h"

#include <cstdint>

namespace tonvera::text {

namespace {
constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// length of the maximal invalid subsequence to replace.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80) return 1;
    size_t need = 0;
    // These bounds apply to the second byte only: E0 and F0 raise the floor to reject overlong
    // forms, ED lowers the ceiling to exclude surrogates, and F4 lowers it to stop at U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const uint8_t b = byte(i + k);
        const uint8_t min = k == 1 ? lo : 0x80;
        const uint8_t max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) break;
    }
    if (k > need) return need + 1;
    // Here k counts the lead plus the continuation bytes accepted, so E2 82 41 gives 2 and 41 is
    // then read afresh as its own character.
    bad = k;
    return 0;
}
}  // namespace

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        const size_t n = valid_sequence(bytes, i, bad);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(k_replacement);
            i += bad;
        }
    }
    return out;
}

std::string from_c_lossy(const char* text) { return text == nullptr ? std::string() : from_utf8_lossy(text); }

}  // namespace tonvera::text
