#pragma once
// The recognition back end a model entry runs on.

#include <array>
#include <string_view>

#include "json/codec.h"

namespace backends {

enum class BackendType {
    Tonvera,  // the speech engine through the tonvera binding
};

// For log lines and JSON: "Tonvera".
std::string_view to_string(BackendType type);

}  // namespace backends

// Written as "Tonvera"; read from "Tonvera" or {"Tonvera": null}.
template <>
struct json::Variants<backends::BackendType> {
    static constexpr std::string_view expecting = "enum BackendType";
    static constexpr std::array<std::string_view, 1> names = {"Tonvera"};
};
