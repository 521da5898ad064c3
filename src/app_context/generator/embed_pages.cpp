// Build-time generator of the page table: every file below the pages'
// build folder, compressed with brotli, as constants of a C++ source. An
// HTML file also carries the SHA-256 hashes of its inline scripts and
// styles for its content-security policy.
//
//   embed_pages <pages folder> <output .cpp>

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct File {
    std::string key;  // "/assets/main-1a2b.js"
    std::string content;
};

bool read_whole(const fs::path& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool is_text(std::string_view key) {
    for (const std::string_view extension : {".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt", ".map"}) {
        if (key.ends_with(extension)) return true;
    }
    return false;
}

bool compress(const std::string& content, bool text, std::string& out) {
    out.resize(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    std::size_t size = out.size();
    const int ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                                         text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, content.size(),
                                         reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                                         reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return ok == BROTLI_TRUE;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string sha256_source(std::string_view body) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + encoded + "'";
}

// The hashes of the bodies of <tag> elements; for scripts only those
// without a src attribute.
std::string inline_hashes(const std::string& html, std::string_view tag) {
    const std::string folded = lower(html);
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag);
    std::string hashes;
    std::size_t at = 0;
    while ((at = folded.find(open, at)) != std::string::npos) {
        const std::size_t after = at + open.size();
        if (after >= folded.size() || !(std::isspace(static_cast<unsigned char>(folded[after])) || folded[after] == '>')) {
            at = after;
            continue;
        }
        const std::size_t head_end = folded.find('>', after);
        if (head_end == std::string::npos) break;
        const std::size_t end = folded.find(close, head_end + 1);
        if (end == std::string::npos) break;
        const std::string_view head(folded.data() + after, head_end - after);
        const bool external = tag == "script" && (head.find(" src=") != std::string_view::npos || head.find("\tsrc=") != std::string_view::npos ||
                                                  head.find("\nsrc=") != std::string_view::npos);
        if (!external) {
            if (!hashes.empty()) hashes += ' ';
            hashes += sha256_source(std::string_view(html).substr(head_end + 1, end - head_end - 1));
        }
        at = end + close.size();
    }
    return hashes;
}

std::string c_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: embed_pages <pages folder> <output .cpp>\n");
        return 2;
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "embed_pages: libsodium cannot start\n");
        return 1;
    }
    const fs::path root = argv[1];
    std::error_code error;
    if (!fs::is_regular_file(root / "index.html", error)) {
        std::fprintf(stderr, "embed_pages: %s holds no index.html (are the pages built?)\n", root.c_str());
        return 1;
    }
    std::vector<File> files;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_regular_file()) continue;
        File file{"/" + fs::relative(it->path(), root).generic_string(), {}};
        if (!read_whole(it->path(), file.content)) {
            std::fprintf(stderr, "embed_pages: cannot read %s\n", it->path().c_str());
            return 1;
        }
        files.push_back(std::move(file));
    }
    if (error) {
        std::fprintf(stderr, "embed_pages: cannot list %s: %s\n", root.c_str(), error.message().c_str());
        return 1;
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

    std::ostringstream out;
    out << "// Generated at build time from the pages' build; do not edit.\n"
           "#include \"app_context/page_table.h\"\n\nnamespace app_context {\n\nnamespace {\n\n";
    std::string compressed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!compress(files[i].content, is_text(files[i].key), compressed)) {
            std::fprintf(stderr, "embed_pages: brotli failed on %s\n", files[i].key.c_str());
            return 1;
        }
        out << "// " << files[i].key << "\nconstexpr unsigned char kData" << i << "[] = {";
        for (std::size_t b = 0; b < compressed.size(); ++b) {
            if (b % 24 == 0) out << "\n";
            out << static_cast<unsigned>(static_cast<unsigned char>(compressed[b])) << ',';
        }
        out << "\n};\n";
    }
    out << "\nconstexpr PageEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const bool html = files[i].key.ends_with(".html");
        out << "    {" << c_string(files[i].key) << ", {kData" << i << ", sizeof kData" << i << "}, "
            << files[i].content.size() << ", " << c_string(html ? inline_hashes(files[i].content, "script") : "") << ", "
            << c_string(html ? inline_hashes(files[i].content, "style") : "") << "},\n";
    }
    out << "};\n\n}  // namespace\n\nstd::span<const PageEntry> embedded_page_entries() { return kEntries; }\n\n"
           "const PageTable& embedded_pages() {\n    static const PageTable table(kEntries);\n    return table;\n}\n\n"
           "}  // namespace app_context\n";

    const fs::path output = argv[2];
    const fs::path partial = output.string() + ".partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file) {
            std::fprintf(stderr, "embed_pages: cannot write %s\n", partial.c_str());
            return 1;
        }
    }
    fs::rename(partial, output, error);
    if (error) {
        std::fprintf(stderr, "embed_pages: cannot write %s: %s\n", output.c_str(), error.message().c_str());
        return 1;
    }
    return 0;
}
