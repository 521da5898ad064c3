/*
 * Turns bytes in a given encoding into UTF-8 text. decode lets a byte order mark overrule the
 * caller's encoding, then hands the rest to decode_without_bom, which picks one of three ways: a
 * fixed answer, a per-byte mapping, or an ICU converter that goes through UTF-16. The encoding's
 * numeric value is the index into kRows, which ties that table to the enum. Bad input doesn't stop
 * decoding: malformed sequences become U+FFFD.
 */
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "encoding/encoding.h"

namespace encoding {

namespace {

// Several encodings may share a converter while keeping their own name: GBK and gb18030 both
// decode as "gb18030", and ISO-8859-8-I uses the converter of ISO-8859-8.
struct Row {
    std::string_view name;
    // The ICU converter that decodes it; empty: decoded here.
    const char* converter;
};

// By Encoding value.
constexpr std::array<Row, 40> kRows = {{
    {"UTF-8", "UTF-8"},
    {"IBM866", "ibm-866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", ""},  // not in ICU's data
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "ibm-1168"},
    {"macintosh", "macos-0_2-10.2"},
    {"windows-874", "windows-874-2000"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "macos-7_3-10.2"},
    {"GBK", "gb18030"},
    {"gb18030", "gb18030"},
    {"Big5", "ibm-1375_P100-2008"},  // Big5 with the HKSCS extensions
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
    {"replacement", ""},
    {"UTF-16BE", "UTF-16BE"},
    {"UTF-16LE", "UTF-16LE"},
    {"x-user-defined", ""},
}};

// Catches an encoding added to or removed from the end of the enum without changing the table's
// size. It can't see two rows swapped, so their order has to be kept by hand.
static_assert(static_cast<std::size_t>(Encoding::x_user_defined) + 1 == kRows.size());

// In UTF-8 this is the three bytes EF BF BD, the literal that decode_without_bom returns for
// Encoding::replacement.
constexpr char32_t kReplacement = 0xFFFD;

// ISO-8859-16 from 0xA0 on; the bytes below stand for themselves.
constexpr std::array<char16_t, 96> kIso8859_16 = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Appends the UTF-8 form of one code point. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 |
// 0x02 and 0x80 | 0x2C give E2 82 AC. Surrogates and values above U+10FFFF are not checked for, so
// the caller's mapping must not produce them.
void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Every byte through a table of its own.
template <class Map>
std::string decode_each_byte(std::string_view bytes, Map map) {
    std::string out;
    // A lower bound only: bytes that map to U+0080 or above take two or three bytes, and the
    // string grows as needed.
    out.reserve(bytes.size());
    // char may be signed, so without the cast a byte such as 0xE9 would arrive negative and miss
    // both the range tests and the table index.
    for (const char byte : bytes) append_code_point(out, map(static_cast<std::uint8_t>(byte)));
    return out;
}

// Each malformed or unmappable sequence is one U+FFFD, whatever the
// converter's own substitute would be.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                            UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
    *status = U_ZERO_ERROR;
    // ICU enters the callback with the failure already in status, and its functions do nothing
    // while a failure is set. Clearing it above is what lets the write below happen and the
    // conversion go on.
    static const UChar kSubstitute[] = {static_cast<UChar>(kReplacement)};
    ucnv_cbToUWriteUChars(args, kSubstitute, 1, 0, status);
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Through an ICU converter; the whole input at once, so a sequence cut
// short at the end is malformed too.
std::string decode_with_icu(std::string_view bytes, const char* converter_name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(converter_name, &status));
    // The retry happens at most once: when "UTF-8" itself can't be opened, the bytes are returned
    // unchanged instead of calling this function again.
    if (U_FAILURE(status) || !converter) {
        // Missing converter data: the text as UTF-8 rather than nothing.
        return converter_name == std::string_view("UTF-8") ? std::string(bytes) : decode_with_icu(bytes, "UTF-8");
    }
    // Has to be set before the conversion, which reads the callback from the converter.
    ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &status);
    const auto length = static_cast<int32_t>(bytes.size());
    // ISO-2022-JP's escapes produce nothing, every other byte at most two units.
    std::vector<UChar> units(bytes.size() * 2 + 1);
    status = U_ZERO_ERROR;
    int32_t produced = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                     length, &status);
    // On overflow ICU still returns the full length it needs, so one retry at that size is enough.
    // ucnv_toUChars resets the converter first, so the second pass starts again from the beginning
    // of the input.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        units.resize(static_cast<std::size_t>(produced) + 1);
        status = U_ZERO_ERROR;
        produced = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                 length, &status);
    }
    if (U_FAILURE(status)) return std::string();
    // Three bytes per UTF-16 unit is the upper bound: a single unit needs at most three, and a
    // surrogate pair needs four for its two units. Two units holding U+20AC and "A" reserve 6
    // bytes and use 4.
    std::string out(static_cast<std::size_t>(produced) * 3, '\0');
    int32_t written = 0;
    status = U_ZERO_ERROR;
    // An unpaired surrogate would make the plain conversion fail; here it becomes U+FFFD, which
    // also takes three bytes and so stays within the buffer.
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), produced,
                       static_cast<UChar32>(kReplacement), nullptr, &status);
    if (U_FAILURE(status)) return std::string();
    // Cuts off the unused zero bytes of the upper-bound buffer.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run. The value must be one
// of the enumerators, as the index isn't checked.
std::string_view name(Encoding encoding) { return kRows[static_cast<std::size_t>(encoding)].name; }

// A mark wins over any fallback, even Encoding::replacement, and is not part of the output. FF FE
// 41 00 is read as UTF-16LE and gives "A"; input that is only a mark gives an empty string.
// Without a mark, the bytes go on untouched with the fallback.
std::string decode(std::string_view bytes, Encoding fallback) {
    Encoding encoding = fallback;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        encoding = Encoding::utf8;
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFE\xFF")) {
        encoding = Encoding::utf16be;
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFF\xFE")) {
        encoding = Encoding::utf16le;
        bytes.remove_prefix(2);
    }
    return decode_without_bom(bytes, encoding);
}

std::string decode_without_bom(std::string_view bytes, Encoding encoding) {
    switch (encoding) {
        // One U+FFFD stands for the whole input, whatever its length.
        case Encoding::replacement:
            // Stands for encodings that must not be decoded at all.
            return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
        // Bytes from 0x80 up land in the private use area: 0x80 gives U+F780 and 0xFF gives
        // U+F7FF, so the original byte can be recovered from the low eight bits.
        case Encoding::x_user_defined:
            return decode_each_byte(bytes, [](std::uint8_t byte) -> char32_t {
                return byte < 0x80 ? byte : static_cast<char32_t>(0xF780 + byte - 0x80);
            });
        // 0xA4 reads entry 4, which is U+20AC; 0xFF reads entry 95, the last one. Bytes from 0x80
        // to 0x9F keep their own number as the code point.
        case Encoding::iso_8859_16:
            return decode_each_byte(bytes, [](std::uint8_t byte) -> char32_t {
                return byte < 0xA0 ? byte : kIso8859_16[byte - 0xA0];
            });
        // The converter name goes straight to ICU, so the three rows with an empty one need their
        // own case above. A new encoding without a converter needs one too.
        default:
            return decode_with_icu(bytes, kRows[static_cast<std::size_t>(encoding)].converter);
    }
}

}  // namespace encoding
