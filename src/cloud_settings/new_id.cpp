#include <sodium.h>

#include <array>
#include <cstdint>

#include "cloud_settings/settings.h"

namespace commands::tiloma_settings {

// The ids also serve as login state ids, so they come from the system's
// cryptographic random source rather than a keyed hash of the clock.
std::string new_id() {
    // randombytes_buf itself ends the process when the system has no random source.
    [[maybe_unused]] static const int started = sodium_init();
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += kHex[bytes[i] >> 4];
        id += kHex[bytes[i] & 0x0F];
    }
    return id;
}

}  // namespace commands::tiloma_settings
