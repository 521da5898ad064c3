#pragma once
// Checking an update archive against its minisign signature: the legacy
// form (Ed25519 over the bytes) and the pre-hashed one (over their
// BLAKE2b-512 digest), and the global signature over the trusted comment.

#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace updater {

// pubkey: standard base64 of a minisign public-key file (none: not
// configured); signature: standard base64 of a minisign signature file.
// Fails with "updater pubkey missing from config", "bad pubkey: …", "bad
// signature: …" or "signature verification failed: …".
utils::Result<void> verify_update_signature(const std::optional<std::string>& pubkey, std::string_view bytes,
                                            std::string_view signature);

}  // namespace updater
