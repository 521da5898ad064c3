/*
 * Converts a LoadStrategy to and from tagged JSON and to log text. Codec::read chooses read_object
 * or read_array by the shape of the value; both find the tag first and leave the content to
 * read_content, so the two forms accept the same contents. Errors are returned as results, and the
 * first one met in reading order wins.
 */
#include "backends/load_strategy.h"

#include <array>

namespace backends {
namespace {

constexpr std::string_view kExpecting = "adjacently tagged enum LoadStrategy";
// The order must match the alternatives of LoadStrategy's variant: write indexes this array with
// alternative.index(), and kAlways is the position of "Always".
constexpr std::array<std::string_view, 2> kTags = {"Always", "Lazy"};
constexpr std::size_t kAlways = 0;

// The content of a strategy whose tag is known: null for Always, the Lazy
// object otherwise.
utils::Result<LoadStrategy> read_content(std::size_t tag, const json::Value& content) {
    if (tag == kAlways) {
        if (!content.is_null()) return json::invalid_type(content, "unit variant LoadStrategy::Always");
        return LoadStrategy::always();
    }
    auto lazy = json::Codec<LoadStrategy::Lazy>::read(content);
    if (!lazy) return std::move(lazy).take_error();
    return LoadStrategy{*lazy};
}

utils::Result<LoadStrategy> read_array(const json::Value& value) {
    const json::Array& elements = value.as_array();
    if (elements.empty()) return json::invalid_length(value, 0, kExpecting);
    auto tag = json::read_variant(elements[0], kTags, "variant identifier", false);
    if (!tag) return std::move(tag).take_error();
    // The array form needs its content even for Always: ["Always", null] is accepted, ["Always"]
    // is not.
    if (elements.size() == 1) return json::invalid_length(value, 1, kExpecting);
    auto strategy = read_content(*tag, elements[1]);
    if (!strategy) return strategy;
    // Checked last, so a bad content is reported before surplus elements.
    if (elements.size() > 2) return json::too_many_elements(value, 2);
    return strategy;
}

// Members in order; "type" and "idle_timeout" may come either way round, a
// content seen first is held until the tag is known.
utils::Result<LoadStrategy> read_object(const json::Value& value) {
    std::optional<std::size_t> tag;
    const json::Value* held_content = nullptr;
    // Kept apart from held_content, which is cleared once the content is read and so could not
    // reveal a second "idle_timeout".
    bool content_seen = false;
    std::optional<LoadStrategy> strategy;
    for (const json::Member& member : value.as_object()) {
        if (member.key == "type") {
            if (tag) return json::duplicate_field(member);
            auto read = json::read_variant(member.value, kTags, "variant identifier", true);
            if (!read) return std::move(read).take_error();
            tag = *read;
            // With "idle_timeout" first, the content is already held when "type" sets the tag, so
            // control falls through to read_content; with "type" first, the loop goes on and the
            // later member triggers it.
            if (held_content == nullptr) continue;
        } else if (member.key == "idle_timeout") {
            if (content_seen) return json::duplicate_field(member);
            content_seen = true;
            held_content = &member.value;
            if (!tag) continue;
        } else {
            // Members with other names are ignored.
            continue;
        }
        auto read = read_content(*tag, *held_content);
        if (!read) return read;
        strategy = *read;
        held_content = nullptr;
    }
    if (!tag) return json::missing_field(value, "type");
    if (strategy) return *strategy;
    // Only Always may leave out its content: {"type": "Always"} is complete, {"type": "Lazy"}
    // lacks a field.
    if (*tag == kAlways) return LoadStrategy::always();
    return json::missing_field(value, "idle_timeout");
}

}  // namespace

std::string to_string(const LoadStrategy& strategy) {
    if (const auto* lazy = std::get_if<LoadStrategy::Lazy>(&strategy.alternative)) {
        return "Lazy { idle_timeout: " + std::to_string(lazy->idle_timeout) + " }";
    }
    return "Always";
}

}  // namespace backends

utils::Result<backends::LoadStrategy> json::Codec<backends::LoadStrategy>::read(const Value& value) {
    if (value.is_object()) return backends::read_object(value);
    if (value.is_array()) return backends::read_array(value);
    return invalid_type(value, backends::kExpecting);
}

// Always is written as the tag alone. Lazy nests its object under a member of the same name, the
// shape read_object expects, so written values can be read back.
json::Value json::Codec<backends::LoadStrategy>::write(const backends::LoadStrategy& strategy) {
    Object members{Member{"type", Value(backends::kTags[strategy.alternative.index()]), {}}};
    if (const auto* lazy = std::get_if<backends::LoadStrategy::Lazy>(&strategy.alternative)) {
        members.push_back(Member{"idle_timeout", Codec<backends::LoadStrategy::Lazy>::write(*lazy), {}});
    }
    return Value(std::move(members));
}
