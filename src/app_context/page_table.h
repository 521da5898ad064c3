#pragma once
// The pages built into the program: every file of the pages' build, stored
// brotli-compressed under its path with a leading "/" ("/index.html",
// "/assets/main-1a2b.js"), generated at build time. An entry is decoded
// whole on every request; one whose data does not decode counts as missing.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_context {

struct PageEntry {
    std::string_view path;                  // sorted by path, no two alike
    std::span<const unsigned char> brotli;  // the whole file, compressed
    std::size_t size;                       // bytes once decoded
    // Quoted 'sha256-…' sources of the page's inline scripts and styles,
    // blank-separated (HTML files only; usually empty).
    std::string_view script_hashes;
    std::string_view style_hashes;
};

struct ServedPage {
    std::string path;  // the entry served (index.html for an unknown path)
    std::string_view content_type;
    std::string body;
    std::string content_security_policy;
};

// Content type by the file name's extension; "application/octet-stream"
// when unknown.
std::string_view content_type_of(std::string_view path);

class PageTable {
public:
    // entries sorted by path; they outlive the table.
    explicit PageTable(std::span<const PageEntry> entries) : entries_(entries) {}

    // The entry of exactly that path, or null.
    const PageEntry* find(std::string_view path) const;

    // The decoded file of exactly that path; none when there is no such
    // entry or its data does not decode to its size.
    std::optional<std::string> decode(std::string_view path) const;

    // What a request for path ("/", "/float.html", "assets/x.js") is
    // answered with: the entry of that path, else of path + "/index.html",
    // else index.html with a warning logged. None only when index.html
    // itself is missing. Any thread.
    std::optional<ServedPage> serve(std::string_view path) const;

    std::span<const PageEntry> entries() const { return entries_; }

private:
    std::optional<ServedPage> served(const PageEntry& entry) const;

    std::span<const PageEntry> entries_;
};

// The generated entries of the pages' build and the table over them
// (defined in the generated source of the library tiloma_pages).
std::span<const PageEntry> embedded_page_entries();
const PageTable& embedded_pages();

}  // namespace app_context
