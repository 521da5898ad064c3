#pragma once
// Where the loopback bridge finds the pages it serves under /ui/: the
// bytes and content type of a path below /ui/ ("index.html",
// "assets/main.js").

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_context/page_table.h"

namespace bridge {

struct PageFile {
    std::string content_type;
    std::string body;
    // Sent as the Content-Security-Policy header when not empty.
    std::string content_security_policy = {};
};

class PageSource {
public:
    virtual ~PageSource() = default;

    // The file at path (already percent-decoded; empty means
    // "index.html"); none when there is no such file. Any thread.
    virtual std::optional<PageFile> find(std::string_view path) const = 0;
};

// From the file name's extension; "application/octet-stream" when unknown.
std::string_view content_type_of(std::string_view path);

// The pages of a page table (the program's own, embedded at build time),
// each with its content-security policy. A path the table lacks is
// answered as the table answers it (index.html).
class TablePageSource final : public PageSource {
public:
    explicit TablePageSource(const app_context::PageTable& table) : table_(table) {}
    std::optional<PageFile> find(std::string_view path) const override;

private:
    const app_context::PageTable& table_;
};

// The files of a folder (the pages' build, ui/dist). A path that would
// leave the folder (a ".." step, an absolute path, a link pointing out of
// it) finds nothing.
class DirectoryPageSource final : public PageSource {
public:
    explicit DirectoryPageSource(std::filesystem::path root);
    std::optional<PageFile> find(std::string_view path) const override;

private:
    std::filesystem::path root_;  // canonical
};

// A page for each of the five pages' files, saying the pages are not
// built; nothing else.
class PlaceholderPageSource final : public PageSource {
public:
    std::optional<PageFile> find(std::string_view path) const override;
};

}  // namespace bridge
