#pragma once
// Text in the character sets of the web's encoding rules: labels resolved
// to encodings, and bytes decoded to UTF-8 with a byte-order mark taking
// precedence over the label.

#include <optional>
#include <string>
#include <string_view>

namespace encoding {

// The encodings a label can name.
enum class Encoding {
    utf8,
    ibm866,
    iso_8859_2,
    iso_8859_3,
    iso_8859_4,
    iso_8859_5,
    iso_8859_6,
    iso_8859_7,
    iso_8859_8,
    iso_8859_8_i,
    iso_8859_10,
    iso_8859_13,
    iso_8859_14,
    iso_8859_15,
    iso_8859_16,
    koi8_r,
    koi8_u,
    macintosh,
    windows_874,
    windows_1250,
    windows_1251,
    windows_1252,
    windows_1253,
    windows_1254,
    windows_1255,
    windows_1256,
    windows_1257,
    windows_1258,
    x_mac_cyrillic,
    gbk,
    gb18030,
    big5,
    euc_jp,
    iso_2022_jp,
    shift_jis,
    euc_kr,
    replacement,
    utf16be,
    utf16le,
    x_user_defined,
};

// The encoding a label names, ignoring ASCII white space around it and
// ASCII letter case ("latin1" and " ISO-8859-1 " name windows-1252); none
// for a label of no encoding.
std::optional<Encoding> for_label(std::string_view label);

// The encoding's canonical name ("UTF-8", "GBK", "Shift_JIS").
std::string_view name(Encoding encoding);

// The bytes as UTF-8 text. A leading byte-order mark (UTF-8, UTF-16LE,
// UTF-16BE) chooses the encoding instead of fallback and is dropped; each
// malformed sequence becomes U+FFFD. GBK is decoded as gb18030.
std::string decode(std::string_view bytes, Encoding fallback);

// The bytes in that encoding, a byte-order mark decoded as any character.
std::string decode_without_bom(std::string_view bytes, Encoding encoding);

}  // namespace encoding
