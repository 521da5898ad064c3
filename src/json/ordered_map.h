#pragma once
// A map keyed by text that keeps its keys in the order of first insertion,
// and its JSON codec: read from an object in member order (a repeated key
// keeps its first position and takes the last value), written in that order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.h"

namespace json {

template <class V>
class OrderedMap {
public:
    using Entry = std::pair<std::string, V>;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<Entry> entries) {
        for (const Entry& entry : entries) insert_or_assign(entry.first, entry.second);
    }

    // A new key goes to the end; an existing key keeps its place.
    void insert_or_assign(std::string key, V value) {
        if (V* found = find(key)) {
            *found = std::move(value);
        } else {
            entries_.emplace_back(std::move(key), std::move(value));
        }
    }

    V* find(std::string_view key) {
        for (Entry& entry : entries_) {
            if (entry.first == key) return &entry.second;
        }
        return nullptr;
    }
    const V* find(std::string_view key) const { return const_cast<OrderedMap*>(this)->find(key); }

    bool erase(std::string_view key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.erase(it);
                return true;
            }
        }
        return false;
    }

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }

    bool operator==(const OrderedMap&) const = default;

private:
    std::vector<Entry> entries_;
};

template <class V>
struct Codec<OrderedMap<V>> {
    static utils::Result<OrderedMap<V>> read(const Value& value) {
        if (!value.is_object()) return invalid_type(value, "a map");
        OrderedMap<V> out;
        for (const Member& member : value.as_object()) {
            auto read = Codec<V>::read(member.value);
            if (!read) return std::move(read).take_error();
            out.insert_or_assign(member.key, std::move(*read));
        }
        return out;
    }
    static Value write(const OrderedMap<V>& entries) {
        Object out;
        out.reserve(entries.size());
        for (const auto& [key, entry] : entries) out.push_back(Member{key, Codec<V>::write(entry), {}});
        return Value(std::move(out));
    }
};

}  // namespace json
