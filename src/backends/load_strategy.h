#pragma once
// The load strategy a dictation scene declares for its speech model. It is
// stored and handed back only; no loading decision reads it.

#include <cstdint>
#include <string>
#include <variant>

#include "json/codec.h"

namespace backends {

struct LoadStrategy {
    // Keep the model resident.
    struct Always {
        bool operator==(const Always&) const = default;
    };
    // Load on first use, release after idle_timeout seconds without use.
    struct Lazy {
        std::uint64_t idle_timeout = 0;
        bool operator==(const Lazy&) const = default;
    };

    std::variant<Always, Lazy> alternative;

    static LoadStrategy always() { return {Always{}}; }
    static LoadStrategy lazy(std::uint64_t idle_timeout) { return {Lazy{idle_timeout}}; }

    bool operator==(const LoadStrategy&) const = default;
};

// For log lines: "Always", "Lazy { idle_timeout: 300 }".
std::string to_string(const LoadStrategy& strategy);

}  // namespace backends

// {"type": "Always"} and {"type": "Lazy", "idle_timeout": {"idle_timeout": N}};
// also read as [tag, content].
template <>
struct json::Codec<backends::LoadStrategy> {
    static utils::Result<backends::LoadStrategy> read(const Value& value);
    static Value write(const backends::LoadStrategy& strategy);
};

// The content of Lazy: an object with the one field idle_timeout.
template <>
struct json::Record<backends::LoadStrategy::Lazy> {
    static constexpr std::string_view expecting = "struct variant LoadStrategy::Lazy";
    static constexpr bool positional = false;
    static constexpr auto fields = std::tuple{
        json::field("idle_timeout", &backends::LoadStrategy::Lazy::idle_timeout),
    };
};
