/*
 * Turns a path below /ui/ into the content type and bytes to serve, from one of three
 * interchangeable sources: an embedded page table, a folder on disk, or a fixed placeholder. The
 * folder source resolves links before it checks that the result still lies below its root.
 */
#include "bridge/page_source.h"

#include <array>
#include <system_error>
#include <utility>

#include "utils/file.h"

namespace bridge {

namespace {

constexpr std::array<std::string_view, 5> kPageFiles = {"index.html", "float.html", "preview.html", "review.html",
                                                        "pick.html"};

constexpr std::string_view kPlaceholder = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Tiloma</title></head>
<body>
<main>
<h1>Tiloma</h1>
<p>The pages are not built. Run <code>npm run build</code> in <code>ui/</code> and start the program again.</p>
</main>
</body>
</html>
)";

// Compares whole path steps, not text: under the root /a/ui, /a/ui2/x fails at "ui2". The root
// itself fails too, as no step is left over.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto inner = path.begin();
    for (auto step = root.begin(); step != root.end(); ++step, ++inner) {
        if (inner == path.end() || *inner != *step) return false;
    }
    return inner != path.end();
}

}  // namespace

std::string_view content_type_of(std::string_view path) { return app_context::content_type_of(path); }

std::optional<PageFile> TablePageSource::find(std::string_view path) const {
    auto page = table_.serve(path);
    if (!page) return std::nullopt;
    return PageFile{std::string(page->content_type), std::move(page->body), std::move(page->content_security_policy)};
}

// A folder that cannot be resolved does not throw here; its path is kept as given.
DirectoryPageSource::DirectoryPageSource(std::filesystem::path root) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(root, error);
    root_ = error ? std::move(root) : std::move(canonical);
}

std::optional<PageFile> DirectoryPageSource::find(std::string_view path) const {
    if (path.empty()) path = "index.html";
    // An absolute right-hand side would replace root_ in the join below, so a leading slash is
    // refused first.
    if (path.front() == '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::filesystem::path relative(path);
    for (const auto& step : relative) {
        if (step == "..") return std::nullopt;
    }
    std::error_code error;
    const auto file = std::filesystem::canonical(root_ / relative, error);
    if (error || !is_inside(file, root_) || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
    auto body = utils::read_file(file);
    if (!body) return std::nullopt;
    // The type follows the resolved name: a link a.txt to b.html is served as HTML.
    return PageFile{std::string(content_type_of(file.filename().string())), std::move(*body)};
}

std::optional<PageFile> PlaceholderPageSource::find(std::string_view path) const {
    if (path.empty()) path = "index.html";
    for (const auto page : kPageFiles) {
        if (page == path) return PageFile{std::string(content_type_of(path)), std::string(kPlaceholder)};
    }
    return std::nullopt;
}

}  // namespace bridge
