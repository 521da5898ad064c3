/*
 * Decides whether a signature covers the exact bytes of an archive, reporting each failure as
 * text. Both the key and the signature arrive wrapped twice: an outer base64 layer gives a small
 * text file, whose lines hold base64 again. The text is split into lines, the lines are parsed
 * into fixed-size structs, and only then do the Ed25519 checks run with libsodium. Parsing rejects
 * wrong lengths and algorithm letters first, so the copies into the arrays stay in range.
 */
#include "updater/signature.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "tonvera/text.h"
#include "utils/text.h"

namespace updater {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
// Two algorithm letters, the key id, then the payload: 2 + 8 + 32 = 42 bytes for a key and 2 + 8 +
// 64 = 74 for a signature.
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    // Chosen by the algorithm letters: false for "Ed", where the archive itself is signed, true
    // for "ED", where its digest is.
    bool prehashed = false;
    std::array<unsigned char, kKeyIdBytes> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    // Kept byte for byte after the prefix, since the global signature covers these bytes; trimming
    // it would make the check fail.
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

bool sodium_ready() {
    // sodium_init returns 0 on the first start, 1 when already started and -1 on failure. The
    // static runs it once, also with several threads, and a failure is remembered for the rest of
    // the process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

utils::Result<std::vector<unsigned char>> base64_decode(std::string_view text) {
    // Room for a full last group and a partial one: 56 characters give 56 / 4 * 3 + 3 = 45 bytes,
    // enough for a 42-byte key. The vector is cut to the real length afterwards.
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character that is not base64 and still
    // reports success, so the end must be compared with the end of the text. No characters are
    // ignored, hence callers trim first.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return utils::fail("invalid base64");
    }
    bytes.resize(length);
    return bytes;
}

// Trimmed, decoded standard base64 holding UTF-8 text.
utils::Result<std::string> decode_text(std::string_view encoded) {
    auto bytes = base64_decode(utils::trim_whitespace(encoded));
    if (!bytes) return std::move(bytes).take_error();
    std::string text(bytes->begin(), bytes->end());
    // Invalid bytes would be replaced by the lossy conversion, so any difference means the input
    // was not UTF-8.
    if (tonvera::text::from_utf8_lossy(text) != text) return utils::fail("decoded text is not valid UTF-8");
    return text;
}

// The lines of a minisign file, each without its line break ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into text, which must outlive them. A final line break adds no empty line:
    // "a\r\nb\n" gives "a" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

utils::Result<PublicKey> parse_public_key(std::string_view text) {
    const auto lines = lines_of(text);
    // The first line is a free comment and is never looked at; lines after the second are ignored.
    if (lines.size() < 2) return utils::fail("a public key needs a comment line and a key line");
    auto bytes = base64_decode(utils::trim_whitespace(lines[1]));
    if (!bytes) return utils::fail(fmt::format("key line: {}", bytes.error()));
    if (bytes->size() != kPublicKeyBytes) {
        return utils::fail(fmt::format("key line holds {} bytes, not {}", bytes->size(), kPublicKeyBytes));
    }
    // A public key carries the letters "Ed" for both signature forms; the pre-hashed form shows
    // only in the signature's own letters.
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return utils::fail("unsupported key algorithm");
    PublicKey key;
    std::copy_n(bytes->begin() + 2, kKeyIdBytes, key.key_id.begin());
    std::copy_n(bytes->begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
    return key;
}

// Reads the second line as the file signature, the third as the trusted comment and the fourth as
// the global signature. The first line and anything after the fourth are ignored. The size check
// must precede the reads of the letters and the copies.
utils::Result<Signature> parse_signature(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 4) return utils::fail("a signature needs four lines");
    Signature parsed;
    auto first = base64_decode(utils::trim_whitespace(lines[1]));
    if (!first) return utils::fail(fmt::format("signature line: {}", first.error()));
    if (first->size() != kSignatureBytes) {
        return utils::fail(fmt::format("signature line holds {} bytes, not {}", first->size(), kSignatureBytes));
    }
    if ((*first)[0] == 'E' && (*first)[1] == 'd') {
        parsed.prehashed = false;
    } else if ((*first)[0] == 'E' && (*first)[1] == 'D') {
        parsed.prehashed = true;
    } else {
        return utils::fail("unsupported signature algorithm");
    }
    std::copy_n(first->begin() + 2, kKeyIdBytes, parsed.key_id.begin());
    std::copy_n(first->begin() + 2 + kKeyIdBytes, parsed.signature.size(), parsed.signature.begin());

    if (!lines[2].starts_with(kTrustedPrefix)) return utils::fail("the third line is not a trusted comment");
    parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = base64_decode(utils::trim_whitespace(lines[3]));
    if (!global) return utils::fail(fmt::format("global signature line: {}", global.error()));
    if (global->size() != crypto_sign_BYTES) {
        return utils::fail(
            fmt::format("global signature line holds {} bytes, not {}", global->size(), crypto_sign_BYTES));
    }
    std::copy(global->begin(), global->end(), parsed.global_signature.begin());
    return parsed;
}

// Succeeds only when both signatures match under the same key. The id comparison merely gives a
// clearer message for a wrong key; it proves nothing, as the id is plain data.
utils::Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view bytes) {
    if (signature.key_id != key.key_id) return utils::fail("the signature was made with another key");
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    int status = 0;
    if (signature.prehashed) {
        // The digest takes the maximum size, 64 bytes, and no hash key; another size would give a
        // different digest and no signature would match.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        if (crypto_generichash(digest.data(), digest.size(), data, bytes.size(), nullptr, 0) != 0) {
            return utils::fail("could not hash the archive");
        }
        status = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        status = crypto_sign_verify_detached(signature.signature.data(), data, bytes.size(), key.key.data());
    }
    if (status != 0) return utils::fail("the signature does not match the archive");

    // The trusted comment is signed together with the signature itself.
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    // The signed message is the 64 signature bytes followed directly by the comment, so a 20-byte
    // comment gives 84 bytes. This ties the comment to this one signature.
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return utils::fail("the trusted comment's signature does not match");
    }
    return {};
}

}  // namespace

// The decoded texts are held in locals while the parsers work on views of them. The key is
// unwrapped before the signature, but both outer layers are opened before either is parsed, so a
// signature with a broken outer layer is reported ahead of a malformed key line.
utils::Result<void> verify_update_signature(const std::optional<std::string>& pubkey, std::string_view bytes,
                                            std::string_view signature) {
    if (!pubkey) return utils::fail("updater pubkey missing from config");
    if (!sodium_ready()) return utils::fail("signature verification failed: libsodium could not start");
    auto key_text = decode_text(*pubkey);
    if (!key_text) return utils::fail(fmt::format("bad pubkey: {}", key_text.error()));
    auto signature_text = decode_text(signature);
    if (!signature_text) return utils::fail(fmt::format("bad signature: {}", signature_text.error()));
    auto key = parse_public_key(*key_text);
    if (!key) return utils::fail(fmt::format("bad pubkey: {}", key.error()));
    auto parsed = parse_signature(*signature_text);
    if (!parsed) return utils::fail(fmt::format("bad signature: {}", parsed.error()));
    if (auto verified = verify(*key, *parsed, bytes); !verified) {
        return utils::fail(fmt::format("signature verification failed: {}", verified.error()));
    }
    return {};
}

}  // namespace updater
