/*
 * Looks pages up in a sorted array of compressed entries and answers each request with a decoded
 * copy. serve turns the request into a key with a leading slash and tries the exact entry, the
 * folder's index and the root index; served then decodes the hit and adds its headers' values. No
 * member changes along the way, so concurrent requests share nothing but the entries.
 */
#include "app_context/page_table.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "app_context/content_policy.h"
#include "logging/logging.h"

namespace app_context {

namespace {

constexpr std::string_view kTarget = "app_context";
constexpr std::string_view kIndex = "/index.html";

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<ContentType, 16> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
}};

}  // namespace

// The extension starts at the last dot, so "app.js.map" is looked up as ".map". Letter case
// counts: ".PNG" gets the fallback type.
std::string_view content_type_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const std::string_view extension = path.substr(dot);
        for (const auto& row : kContentTypes) {
            if (row.extension == extension) return row.type;
        }
    }
    return "application/octet-stream";
}

const PageEntry* PageTable::find(std::string_view path) const {
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), path,
                                        [](const PageEntry& entry, std::string_view key) { return entry.path < key; });
    // lower_bound gives the first entry not below path, which for an absent path is a neighbour or
    // the end, hence both tests.
    return found != entries_.end() && found->path == path ? &*found : nullptr;
}

std::optional<std::string> PageTable::decode(std::string_view path) const {
    const PageEntry* entry = find(path);
    if (entry == nullptr) return std::nullopt;
    std::string body(entry->size, '\0');
    std::size_t size = body.size();
    // A zero-sized output buffer still needs a valid pointer.
    char spare = 0;
    const auto result = BrotliDecoderDecompress(entry->brotli.size(), entry->brotli.data(), &size,
                                                reinterpret_cast<std::uint8_t*>(body.empty() ? &spare : body.data()));
    // size went in as the buffer's capacity and comes back as the bytes written, so data shorter
    // than the entry states is refused too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry->size) {
        logging::logger(kTarget)->error("[AppContext] page table entry {} does not decode", path);
        return std::nullopt;
    }
    return body;
}

// Decoding goes by path and searches again, so entry has to be one of this table's own.
std::optional<ServedPage> PageTable::served(const PageEntry& entry) const {
    auto body = decode(entry.path);
    if (!body) return std::nullopt;
    return ServedPage{std::string(entry.path), content_type_of(entry.path), std::move(*body),
                      entry.path.ends_with(".html") ? content_security_policy(entry) : std::string()};
}

std::optional<ServedPage> PageTable::serve(std::string_view path) const {
    std::string key(path.starts_with('/') ? "" : "/");
    key += path;
    if (const PageEntry* exact = find(key)) {
        // An entry that does not decode falls through to the next candidate.
        if (auto page = served(*exact)) return page;
    }
    // "docs" becomes "/docs" and then "/docs/index.html"; an empty request becomes "/" and then
    // "/index.html".
    const std::string nested = key + (key.ends_with('/') ? "index.html" : "/index.html");
    if (const PageEntry* folder = find(nested)) {
        if (auto page = served(*folder)) return page;
    }
    logging::logger(kTarget)->warn("[AppContext] asset {} not found, serving index.html", key);
    const PageEntry* index = find(kIndex);
    return index ? served(*index) : std::nullopt;
}

}  // namespace app_context
