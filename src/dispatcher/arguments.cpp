/*
 * Parses a command's payload once and then answers lookups by key. The constructor keeps the parse
 * result, failure included, or notes a bytes payload; the error comes out when find is called.
 * find relies on the order made by sort_members for its binary search and its check for repeats.
 */
#include "dispatcher/arguments.h"

#include <algorithm>

#include <fmt/format.h>

namespace dispatcher {

utils::Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return utils::fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

json::Value sort_members(json::Value value) {
    value.position = {};
    if (value.is_array()) {
        // Each element is moved out, sorted at all depths and moved back, so the tree is not
        // copied.
        for (json::Value& element : value.as_array()) element = sort_members(std::move(element));
    } else if (value.is_object()) {
        json::Object& members = value.as_object();
        for (json::Member& member : members) {
            member.key_position = {};
            member.value = sort_members(std::move(member.value));
        }
        // Must be stable: {"b": 1, "a": 2, "b": 3} becomes a, b = 1, b = 3, so find can name the
        // later b as the duplicate.
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    }
    return value;
}

Arguments::Arguments(const Payload& payload) {
    if (const auto* text = std::get_if<std::string>(&payload)) {
        auto parsed = json::parse(*text);
        if (parsed) parsed = sort_members(std::move(*parsed));
        parsed_.emplace(std::move(parsed));
    } else {
        bytes_ = true;
    }
}

utils::Result<const json::Value*> Arguments::find(std::string_view command, std::string_view key) const {
    if (bytes_) {
        return utils::fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                       command, key));
    }
    // parsed_ is set whenever bytes_ is false, so it can be dereferenced here.
    if (!parsed_->ok()) return utils::fail(parsed_->error());
    const json::Value& object = parsed_->value();
    // A null pointer inside a successful result means absent; read_argument decides whether that
    // is an error.
    if (!object.is_object()) return static_cast<const json::Value*>(nullptr);
    const json::Object& members = object.as_object();
    // Sorted, so a repeated key sits right after its first occurrence.
    const auto found = std::lower_bound(members.begin(), members.end(), key,
                                        [](const json::Member& member, std::string_view k) { return member.key < k; });
    if (found == members.end() || found->key != key) return static_cast<const json::Value*>(nullptr);
    if (const auto next = found + 1; next != members.end() && next->key == key) return json::duplicate_field(*next);
    // Points into parsed_, so it must not outlive this Arguments object.
    return &found->value;
}

}  // namespace dispatcher
