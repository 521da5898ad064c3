/*
 * Decodes, checks, trims, escapes and changes the case of text held as UTF-8 bytes. Case mapping
 * and trimming go through decode_utf8, while the validity functions use sequence_length, which
 * applies the same rules without handing out the code point. Counting and cutting only look at
 * whether a byte continues a sequence, so they do not detect malformed text. Functions that return
 * a string_view point into their argument, whose bytes must outlive the result.
 */
#include "utils/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstdio>

namespace utils {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there are not a valid sequence.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code) {
    // Through uint8_t because char may be signed, which would upset the comparisons and shifts
    // below.
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    // Smallest code point that needs this length; anything lower is an overlong form, such as C0
    // 80 for zero.
    char32_t min = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC runs 0x2, 0x82, 0x20AC. code is
        // overwritten even when a later check fails, so callers must test the returned length
        // before using it.
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Does not check code; the caller must pass a valid code point. 0x20AC takes the three-byte branch
// and gives E2 82 AC.
void encode_utf8(char32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The process locale may be "C"; case mapping always uses the UTF-8 tables.
locale_t utf8_locale() {
    // Created once, on first use, and kept for the life of the process. It is null if the system
    // has no such locale, so callers test it and fall back to ASCII-only mapping.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

}  // namespace

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = utf8_locale();
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            ++i;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = decode_utf8(text, i, code);
        // Only the one bad byte is copied; decoding starts afresh at the next, so a valid
        // character after it is still mapped.
        if (length == 0) {
            out += c;
            ++i;
            continue;
        }
        // towlower_l returns a single character, so this pair is written by hand. Two input bytes
        // become three, which is why offsets into the result may not fit the input.
        if (code == 0x130) {  // capital I with dot above: i and a combining dot
            out += "i\xCC\x87";
        } else if (locale != locale_t{}) {
            encode_utf8(static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale)), out);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of multi-byte characters lie outside a to z, so they pass unchanged and the length
        // stays the same.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Folding ASCII letters keeps the length, so different sizes settle it and b[i] below stays in
    // range.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string capitalize(std::string_view word) {
    if (word.empty()) return {};
    char32_t code = 0;
    const std::size_t length = decode_utf8(word, 0, code);
    // A malformed first byte is kept as it is, and the rest is still lower-cased.
    if (length == 0) return std::string(1, word[0]) + to_lower(word.substr(1));
    std::string out;
    const locale_t locale = utf8_locale();
    if (locale != locale_t{}) {
        encode_utf8(static_cast<char32_t>(towupper_l(static_cast<wint_t>(code), locale)), out);
    } else {
        // Without the locale only an ASCII first letter changes; a multi-byte one is copied as it
        // stands.
        out = to_upper_ascii(word.substr(0, length));
    }
    return out + to_lower(word.substr(length));
}

namespace {

// The length of the well-formed sequence at text[i]; 0 when none starts there.
size_t sequence_length(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Counts the continuation bytes, not the whole sequence; hence the >= in the bounds test, the
    // n + 1 returned and the index into min_of.
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n >= text.size()) return 0;
    for (size_t k = 1; k <= n; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t min_of[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_of[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t length = sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t length = sequence_length(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte, not by the length the lead byte promised: E2 82 41 gives two
            // replacement characters and then "A".
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    // Adds one for each byte that is not of the form 10xxxxxx: C3 A9 counts as one character.
    for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Cuts where character n + 1 starts, so no sequence is split: "aéb" with n = 2 stops at
        // byte 3, before "b". Continuation bytes fail the first test and leave count alone.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n) return text.substr(0, i);
    }
    return text;
}

namespace {

bool is_white_space(char32_t code) {
    return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
           (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
           code == 0x205F || code == 0x3000;
}

// Length of the UTF-8 sequence that ends at text[end - 1], or 0 when no
// valid sequence ends there.
std::size_t sequence_ending_at(std::string_view text, std::size_t end, char32_t& code) {
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        // The decoded length must match exactly, so that the sequence stops at end. For E3 80 80,
        // lengths 1 and 2 start on a continuation byte and fail; length 3 gives U+3000.
        if (decode_utf8(text, end - length, code) == length) return length;
    }
    return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
    char32_t code = 0;
    while (!text.empty()) {
        const std::size_t length = decode_utf8(text, 0, code);
        // A malformed byte ends the trimming on its side, so it is kept along with whatever lies
        // inside it.
        if (length == 0 || !is_white_space(code)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const std::size_t length = sequence_ending_at(text, text.size(), code);
        if (length == 0 || !is_white_space(code)) break;
        text.remove_suffix(length);
    }
    return text;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Goes by index, not by whether out is empty, so empty parts keep their separators: "a",
        // "", "b" with "," gives "a,,b".
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char escaped[12];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Tested after the sign is dropped, so a lone "+" is refused; in "++1" the second sign fails
    // the digit test.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, as unsigned overflow would wrap silently. At
        // 1844674407370955161 a further 5 gives exactly 2^64 - 1 and passes, while a 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace utils
