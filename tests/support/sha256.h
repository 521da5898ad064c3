// The SHA-256 of a text (libsodium) in lower-case hex; header only.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace test_support {

inline std::string sha256_hex(std::string_view text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

}  // namespace test_support
