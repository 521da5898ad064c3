// UTF-8 code points, code-point classes, the GPT-2 byte map and the
// pre-tokenizers that cut text into pieces for byte-pair encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::unicode {

// Class bits of flags_from_cpt: exactly one of 0x001-0x080 per code point up
// to U+10FFFF, with CPT_WHITESPACE on top.
enum CptFlags : uint16_t {
    CPT_UNASSIGNED = 0x001,   // Cn
    CPT_NUMBER = 0x002,       // N
    CPT_LETTER = 0x004,       // L
    CPT_SEPARATOR = 0x008,    // Z
    CPT_MARK = 0x010,         // M
    CPT_PUNCTUATION = 0x020,  // P
    CPT_SYMBOL = 0x040,       // S
    CPT_CONTROL = 0x080,      // Cc, Cf, Cs, Co
    CPT_WHITESPACE = 0x100,   // White_Space property
};

// Byte length of the sequence a lead byte starts (continuation bytes give 1).
size_t len_utf8(char lead);

// UTF-8 of a code point (surrogates too); throws std::invalid_argument above U+10FFFF.
std::string cpt_to_utf8(uint32_t cpt);

// Decodes the code point at `offset` (which must be inside `text`) and moves
// the offset past it. Overlong forms and surrogates are accepted; malformed
// sequences throw std::invalid_argument.
uint32_t cpt_from_utf8(std::string_view text, uint64_t& offset);

// Every code point of the text; throws on the first malformed sequence.
std::vector<uint32_t> cpts_from_utf8(std::string_view text);

// Class bits of a code point; 0 above U+10FFFF.
uint16_t flags_from_cpt(uint32_t cpt);

// The byte whose GPT-2 character is `ch`; -1 when `ch` is not exactly one
// valid GPT-2 character.
int unicode_to_byte(std::string_view ch);

// UTF-8 of the GPT-2 character of a byte (space becomes U+0120).
const std::string& byte_to_unicode(uint8_t byte);

// Pre-tokenizers: pieces whose concatenation is the text, each returned
// byte-mapped (every UTF-8 byte written as its GPT-2 character). An empty text
// gives no pieces; invalid UTF-8 throws std::invalid_argument.
std::vector<std::string> pretokenize_gpt2(std::string_view text);
std::vector<std::string> pretokenize_qwen2(std::string_view text);
std::vector<std::string> pretokenize_granite(std::string_view text);  // qwen2 with up to three digits per piece

// The GPT-2 split with pieces as plain UTF-8.
std::vector<std::string> pretokenize_gpt2_raw_bytes(std::string_view text);

}  // namespace transcribe::unicode
