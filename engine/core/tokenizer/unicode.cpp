/*
 * Decodes UTF-8 into code points, looks up their classes and cuts text into the pieces that
 * byte-pair encoding works on. A pre-tokenizer builds a Cpts over the text, a splitter turns it
 * into piece lengths counted in code points, and pieces() writes those stretches back as UTF-8,
 * plain or through the GPT-2 byte map. The class table and the byte map are built once on first
 * use and only read afterwards. Malformed input throws from the decoder, before any splitting
 * starts.
 */
#include "core/tokenizer/unicode.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>
#include <unordered_map>

#include "core/tokenizer/transcribe_unicode_data.h"

namespace transcribe::unicode {

namespace {

constexpr uint32_t MAX_CPT = 0x110000;

// Dense classes for the Basic Multilingual Plane; the range table above it.
struct FlagsTable {
    std::vector<uint16_t> bmp;
    std::vector<data::RangeFlags> ranges;

    FlagsTable() : bmp(0x10000, 0), ranges(data::ranges_flags, data::ranges_flags + data::ranges_flags_count) {
        // A range reaches up to the next entry's first code point, so the last entry serves only
        // as an end mark here. The clamp to 0x10000 gives entries above the plane an empty loop.
        for (size_t i = 0; i + 1 < ranges.size(); ++i) {
            const uint32_t end = std::min<uint32_t>(ranges[i + 1].first, 0x10000);
            for (uint32_t c = ranges[i].first; c < end; ++c) bmp[c] = ranges[i].flags;
        }
        // Must follow the range fill, which assigns whole values and would wipe the bit set here.
        for (uint32_t c : data::set_whitespace) {
            if (c < 0x10000) bmp[c] |= CPT_WHITESPACE;
        }
    }
};

const FlagsTable& flags_table() {
    // Initialisation of a local static is thread-safe, so concurrent first calls share one table.
    static const FlagsTable table;
    return table;
}

struct ByteMap {
    std::array<std::string, 256> utf8;
    std::array<uint32_t, 256> cpt{};
    std::unordered_map<uint32_t, uint8_t> to_byte;

    ByteMap() {
        // Printable bytes keep their own value; the others take code points from 0x100 up in byte
        // order. Bytes 0 to 32 get 0x100 to 0x120, so a space becomes U+0120, and 173, the last,
        // gets 0x143. No two bytes share a code point, which lets to_byte invert the map.
        uint32_t next = 0x100;
        for (uint32_t b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
            cpt[b] = printable ? b : next++;
            utf8[b] = cpt_to_utf8(cpt[b]);
            to_byte.emplace(cpt[b], static_cast<uint8_t>(b));
        }
    }
};

const ByteMap& byte_map() {
    static const ByteMap m;
    return m;
}

[[noreturn]] void malformed(size_t length) {
    switch (length) {
        case 2: throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (2-byte)");
        case 3: throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (3-byte)");
        default: throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (4-byte)");
    }
}

// Code points of the text with their classes; positions past the end read as
// code point 0 with no class, so the splitters can look ahead freely.
class Cpts {
public:
    explicit Cpts(std::string_view text) : cpts_(cpts_from_utf8(text)) {
        flags_.reserve(cpts_.size());
        for (uint32_t c : cpts_) flags_.push_back(flags_from_cpt(c));
    }
    size_t size() const { return cpts_.size(); }
    uint32_t at(size_t i) const { return i < cpts_.size() ? cpts_[i] : 0; }
    uint16_t flags(size_t i) const { return i < flags_.size() ? flags_[i] : 0; }
    bool letter(size_t i) const { return (flags(i) & CPT_LETTER) != 0; }
    bool number(size_t i) const { return (flags(i) & CPT_NUMBER) != 0; }
    bool whitespace(size_t i) const { return (flags(i) & CPT_WHITESPACE) != 0; }
    bool line_break(size_t i) const { return i < size() && (cpts_[i] == '\r' || cpts_[i] == '\n'); }
    // Not whitespace, letter or number, but of some class.
    bool other(size_t i) const {
        const uint16_t f = flags(i);
        // The mask drops the whitespace bit. A position past the end has flags 0, so the result
        // there is false and runs stop.
        return (f & (CPT_WHITESPACE | CPT_LETTER | CPT_NUMBER)) == 0 && (f & 0xFF) != 0;
    }

private:
    std::vector<uint32_t> cpts_;
    std::vector<uint16_t> flags_;
};

bool is_lower_or_upper(uint32_t c, char lower) {
    return c == static_cast<uint32_t>(lower) || c == static_cast<uint32_t>(lower - 'a' + 'A');
}

// Length of the contraction at j ('s 't 'm 'd 're 've 'll), 0 when none.
size_t contraction_at(const Cpts& c, size_t j, bool any_case) {
    if (c.at(j) != '\'' || j + 1 >= c.size()) return 0;
    auto is = [&](size_t i, char lower) {
        return i < c.size() && (any_case ? is_lower_or_upper(c.at(i), lower) : c.at(i) == static_cast<uint32_t>(lower));
    };
    if (is(j + 1, 's') || is(j + 1, 't') || is(j + 1, 'm') || is(j + 1, 'd')) return 2;
    if ((is(j + 1, 'r') && is(j + 2, 'e')) || (is(j + 1, 'v') && is(j + 2, 'e')) || (is(j + 1, 'l') && is(j + 2, 'l'))) {
        return 3;
    }
    return 0;
}

// Whitespace run from j without line-break handling: the whole run at the end
// of the text, all but its last code point before other text, a single one alone.
size_t whitespace_piece(const Cpts& c, size_t j) {
    size_t end = j;
    while (end < c.size() && c.whitespace(end)) ++end;
    // Two spaces before a word give 1, which leaves the second space to start the next piece: "a
    // b" splits as "a", " ", " b". A run of 1 is returned whole, so the caller still moves on.
    const size_t run = end - j;
    if (end == c.size() || run < 2) return run;
    return run - 1;
}

template <typename Pred>
size_t run_end(const Cpts& c, size_t from, Pred pred) {
    while (from < c.size() && pred(from)) ++from;
    return from;
}

// Piece lengths (in code points) of the GPT-2 split.
std::vector<size_t> split_gpt2(const Cpts& c) {
    std::vector<size_t> lengths;
    const size_t n = c.size();
    size_t j = 0;
    while (j < n) {
        size_t len = contraction_at(c, j, false);
        if (len == 0) {
            const size_t k = c.at(j) == ' ' ? j + 1 : j;
            if (k < n) {
                if (c.letter(k)) {
                    len = run_end(c, k, [&](size_t i) { return c.letter(i); }) - j;
                } else if (c.number(k)) {
                    len = run_end(c, k, [&](size_t i) { return c.number(i); }) - j;
                } else if (c.other(k)) {
                    len = run_end(c, k, [&](size_t i) { return c.other(i); }) - j;
                }
            }
        }
        if (len == 0 && c.whitespace(j)) len = whitespace_piece(c, j);
        // Nothing matched: take one code point, since a length of 0 would loop forever.
        if (len == 0) len = 1;
        lengths.push_back(len);
        j += len;
    }
    return lengths;
}

// Piece lengths of the Qwen2 split; max_digits is 1 for qwen2, 3 for granite.
std::vector<size_t> split_qwen2(const Cpts& c, size_t max_digits) {
    std::vector<size_t> lengths;
    const size_t n = c.size();
    size_t j = 0;
    while (j < n) {
        size_t len = 0;
        // A line break may not lead a word, so it falls through to the whitespace step below.
        if (!c.line_break(j)) {
            len = contraction_at(c, j, true);
            // One code point that is neither digit nor line break may be glued to the letters
            // after it, so "(abc" and " abc" are single pieces of length 4.
            if (len == 0 && !c.number(j) && (c.letter(j) || c.letter(j + 1))) {
                len = run_end(c, j + 1, [&](size_t i) { return c.letter(i); }) - j;
            }
        }
        if (len == 0 && c.number(j)) {
            // With max_digits 3, "12345" gives 3 then 2; with 1 it gives five pieces. A space
            // before digits stays a piece of its own, unlike in the GPT-2 split.
            len = run_end(c, j, [&](size_t i) { return c.number(i) && i - j < max_digits; }) - j;
        }
        if (len == 0 && ((c.at(j) == ' ' && c.other(j + 1)) || c.other(j))) {
            const size_t start = c.at(j) == ' ' ? j + 1 : j;
            size_t end = run_end(c, start, [&](size_t i) { return c.other(i); });
            // Line breaks directly after punctuation belong to its piece: "!\n\n" has length 3.
            end = run_end(c, end, [&](size_t i) { return c.line_break(i); });
            len = end - j;
        }
        if (len == 0 && c.whitespace(j)) {
            // A run holding line breaks is cut after the last one; without any, the plain
            // whitespace rule applies. " \n  x" gives " \n", then " ", then " x".
            size_t end = j;
            size_t after_break = 0;
            for (; end < n && c.whitespace(end); ++end) {
                if (c.line_break(end)) after_break = end + 1;
            }
            len = after_break != 0 ? after_break - j : whitespace_piece(c, j);
        }
        if (len == 0) len = 1;
        lengths.push_back(len);
        j += len;
    }
    return lengths;
}

void append_mapped(std::string& out, uint32_t cpt) {
    const ByteMap& m = byte_map();
    // Maps byte by byte: U+00E9 is C3 A9 and becomes the two characters U+00C3 and U+00A9. The
    // cast matters because char may be signed and would index below zero.
    for (char b : cpt_to_utf8(cpt)) out += m.utf8[static_cast<uint8_t>(b)];
}

// The lengths must add up to the size of c, as both splitters ensure by covering the text from 0
// to n.
std::vector<std::string> pieces(const Cpts& c, const std::vector<size_t>& lengths, bool mapped) {
    std::vector<std::string> out;
    out.reserve(lengths.size());
    size_t j = 0;
    for (size_t len : lengths) {
        std::string piece;
        for (size_t i = j; i < j + len; ++i) {
            if (mapped) {
                append_mapped(piece, c.at(i));
            } else {
                piece += cpt_to_utf8(c.at(i));
            }
        }
        out.push_back(std::move(piece));
        j += len;
    }
    return out;
}

}  // namespace

size_t len_utf8(char lead) {
    static const uint8_t lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lengths[static_cast<uint8_t>(lead) >> 4];
}

std::string cpt_to_utf8(uint32_t cpt) {
    std::string out;
    // U+0120 takes the second branch: 0x120 >> 6 is 4, giving C4, and the low six bits 0x20 give
    // A0.
    if (cpt < 0x80) {
        out += static_cast<char>(cpt);
    } else if (cpt < 0x800) {
        out += static_cast<char>(0xC0 | (cpt >> 6));
        out += static_cast<char>(0x80 | (cpt & 0x3F));
    } else if (cpt < 0x10000) {
        out += static_cast<char>(0xE0 | (cpt >> 12));
        out += static_cast<char>(0x80 | ((cpt >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cpt & 0x3F));
    } else if (cpt < MAX_CPT) {
        out += static_cast<char>(0xF0 | (cpt >> 18));
        out += static_cast<char>(0x80 | ((cpt >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cpt >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cpt & 0x3F));
    } else {
        throw std::invalid_argument("transcribe::unicode: codepoint out of range");
    }
    return out;
}

uint32_t cpt_from_utf8(std::string_view text, uint64_t& offset) {
    const auto byte = [&](uint64_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(offset);
    size_t length = 0;
    uint32_t cpt = 0;
    if (lead < 0x80) {
        offset += 1;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cpt = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cpt = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cpt = lead & 0x07;
    } else {
        throw std::invalid_argument("transcribe::unicode: malformed UTF-8 lead byte");
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. The size test comes
    // before the byte read, so a sequence cut off at the end throws instead of reading past the
    // text. The offset moves only once the sequence is complete.
    for (size_t i = 1; i < length; ++i) {
        if (offset + i >= text.size() || (byte(offset + i) & 0xC0) != 0x80) malformed(length);
        cpt = (cpt << 6) | (byte(offset + i) & 0x3F);
    }
    offset += length;
    return cpt;
}

std::vector<uint32_t> cpts_from_utf8(std::string_view text) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    uint64_t offset = 0;
    while (offset < text.size()) out.push_back(cpt_from_utf8(text, offset));
    return out;
}

uint16_t flags_from_cpt(uint32_t cpt) {
    const FlagsTable& table = flags_table();
    if (cpt < 0x10000) return table.bmp[cpt];
    // upper_bound finds the first range that starts after cpt, so the one before it holds cpt.
    // This needs a table entry starting at or below cpt.
    const auto after = std::upper_bound(table.ranges.begin(), table.ranges.end(), cpt,
                                        [](uint32_t c, const data::RangeFlags& r) { return c < r.first; });
    uint16_t flags = std::prev(after)->flags;
    if (data::set_whitespace.count(cpt) != 0) flags |= CPT_WHITESPACE;
    return flags;
}

int unicode_to_byte(std::string_view ch) {
    if (ch.empty()) return -1;
    uint64_t offset = 0;
    uint32_t cpt = 0;
    try {
        cpt = cpt_from_utf8(ch, offset);
    } catch (const std::invalid_argument&) {
        return -1;
    }
    // Leftover bytes mean more than one character: "ab" gives -1.
    if (offset != ch.size()) return -1;
    const ByteMap& m = byte_map();
    const auto it = m.to_byte.find(cpt);
    return it == m.to_byte.end() ? -1 : it->second;
}

// The reference points into the static map and stays valid until the program ends.
const std::string& byte_to_unicode(uint8_t byte) { return byte_map().utf8[byte]; }

std::vector<std::string> pretokenize_gpt2(std::string_view text) {
    const Cpts c(text);
    return pieces(c, split_gpt2(c), true);
}

std::vector<std::string> pretokenize_qwen2(std::string_view text) {
    const Cpts c(text);
    return pieces(c, split_qwen2(c, 1), true);
}

std::vector<std::string> pretokenize_granite(std::string_view text) {
    const Cpts c(text);
    return pieces(c, split_qwen2(c, 3), true);
}

std::vector<std::string> pretokenize_gpt2_raw_bytes(std::string_view text) {
    const Cpts c(text);
    return pieces(c, split_gpt2(c), false);
}

}  // namespace transcribe::unicode
