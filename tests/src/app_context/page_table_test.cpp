/*
 * Tests the table of compressed pages built into the program, from looking up a request to the
 * headers sent with it, and the tool that generates the table. A request is turned into a path,
 * its entry is decompressed and checked against the stated length, and a miss falls back to the
 * main page with a warning. The small table supplies damaged entries, the embedded table is
 * compared with the files it was built from, and the generator is run on a folder made for the
 * purpose.
 */
#include "app_context/page_table.h"

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_context/content_policy.h"
#include "support/spdlog_capture.h"
#include "utils/file.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes on disk equal to the text, which the length and the hashes checked
// in the generator test rely on.
bool write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

std::vector<unsigned char> brotli(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Goes in as the room available and comes back as the length written; without the resize
    // below, the unused tail would be taken for compressed data.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// A table with a nested index page, an entry whose data is not brotli and
// one that decodes to fewer bytes than it claims.
class SmallTable : public ::testing::Test {
protected:
    // The compressed blocks are declared before entries_, which is built from them; members are
    // initialised in that order.
    const std::vector<unsigned char> index_ = brotli("<p>main</p>");
    const std::vector<unsigned char> script_ = brotli("export const x = 1;\n");
    const std::vector<unsigned char> nested_ = brotli("<p>docs</p>");
    const std::vector<unsigned char> short_ = brotli("abc");
    const std::array<unsigned char, 6> garbage_{0xff, 0x00, 0x13, 0x37, 0xde, 0xad};
    // The number in each row is the decompressed length: 20 for the script with its newline, 11
    // for each of the two pages. The row for /short.txt claims 4 while "abc" gives 3, so its data
    // decompresses and must still be rejected.
    const std::array<app_context::PageEntry, 5> entries_{{
        {"/app.js", script_, 20, "", ""},
        {"/broken.css", garbage_, 10, "", ""},
        {"/docs/index.html", nested_, 11, "'sha256-AAAA'", ""},
        {"/index.html", index_, 11, "", ""},
        {"/short.txt", short_, 4, "", ""},
    }};
    const app_context::PageTable table_{entries_};
};

TEST_F(SmallTable, RequestsAreAnsweredByPathThenFolderIndexThenTheMainPage) {
    struct Case {
        std::string_view request;
        std::string_view served;
        bool warned;
    };
    // A missing leading slash is added, so app.js finds /app.js, and a folder finds its index page
    // with or without a trailing slash. These hits log nothing; only the fall back to the main
    // page warns.
    const Case cases[] = {
        {"/", "/index.html", false},
        {"", "/index.html", false},
        {"/index.html", "/index.html", false},
        {"app.js", "/app.js", false},
        {"/app.js", "/app.js", false},
        {"/docs", "/docs/index.html", false},
        {"/docs/", "/docs/index.html", false},
        {"/nope", "/index.html", true},
        {"/assets/missing.js", "/index.html", true},
        {"/broken.css", "/index.html", true},  // does not decode: missing
        {"/short.txt", "/index.html", true},   // decodes short: missing
        {"/APP.JS", "/index.html", true},      // exact lookup only
    };
    for (const auto& c : cases) {
        // A fresh capture for each request keeps the warning of one case from being counted in the
        // next.
        test_support::CapturedLogger log("app_context");
        const auto page = table_.serve(c.request);
        ASSERT_TRUE(page) << c.request;
        EXPECT_EQ(page->path, c.served) << c.request;
        // Comparing the body as well as the path shows that a fallback carries the main page's
        // content, not the requested name with other bytes.
        EXPECT_EQ(page->body, *table_.decode(c.served)) << c.request;
        bool warned = false;
        for (const auto& [level, text] : log.lines()) {
            warned = warned || (level == spdlog::level::warn && text.find("not found") != std::string::npos);
        }
        EXPECT_EQ(warned, c.warned) << c.request;
    }
}

TEST_F(SmallTable, AnEntryThatDoesNotDecodeIsMissing) {
    EXPECT_EQ(table_.decode("/app.js"), "export const x = 1;\n");
    EXPECT_FALSE(table_.decode("/broken.css"));
    EXPECT_FALSE(table_.decode("/short.txt"));
    EXPECT_FALSE(table_.decode("/absent"));

    // Without a decodable main page an unknown path finds nothing.
    const std::array<app_context::PageEntry, 1> only_broken{{{"/index.html", garbage_, 11, "", ""}}};
    // The fallback needs a main page that decodes. When that one is damaged too, serve returns
    // nothing, so callers have to test the result.
    EXPECT_FALSE(app_context::PageTable(only_broken).serve("/"));
}

TEST_F(SmallTable, PagesCarryTheContentPolicyWithTheirInlineHashes) {
    const auto page = table_.serve("/docs/");
    ASSERT_TRUE(page);
    // The entry's hash, stored with its quotes, is added to the script sources. The semicolon in
    // the searched text shows that nothing follows it.
    EXPECT_NE(page->content_security_policy.find("script-src 'self' 'sha256-AAAA';"), std::string::npos)
        << page->content_security_policy;
    // This entry has no style hash, so the style sources must end straight after 'self'.
    for (const std::string_view part : {"default-src 'none'", "connect-src 'self'", "style-src 'self';", "font-src 'self'"}) {
        EXPECT_NE(page->content_security_policy.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(page->content_security_policy.find("unsafe"), std::string::npos);
    EXPECT_EQ(page->content_security_policy.find("http"), std::string::npos);  // no remote origin
    // A script is served with an empty policy; the policy goes with the pages.
    EXPECT_EQ(table_.serve("/app.js")->content_security_policy, "");
}

TEST(ContentType, FollowsTheExtension) {
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    // The extension is taken from the last path component, so the dot in /folder.d/file does not
    // count. Names without a known extension get the general binary type. The text types listed
    // here state their character set, and the image types do not.
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/main-1a2b.js", "text/javascript; charset=utf-8"},
        {"/assets/main-1a2b.css", "text/css; charset=utf-8"},
        {"/logo.png", "image/png"},
        {"/icons/custom.svg", "image/svg+xml"},
        {"/backup-original/logo.jpg", "image/jpeg"},
        {"/favicon.ico", "image/x-icon"},
        {"/.DS_Store", "application/octet-stream"},
        {"/folder.d/file", "application/octet-stream"},
        {"/noextension", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(app_context::content_type_of(c.path), c.type) << c.path;
}

TEST(EmbeddedPages, EveryFileOfThePagesBuildRoundTripsByteForByte) {
    const fs::path dist = TILOMA_UI_DIST;
    const auto& table = app_context::embedded_pages();
    std::size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
        if (!item.is_regular_file()) continue;
        ++files;
        // Keys are relative to the build folder, with a leading slash and forward slashes, the
        // form in which requests arrive.
        const std::string key = "/" + fs::relative(item.path(), dist).generic_string();
        const auto decoded = table.decode(key);
        ASSERT_TRUE(decoded) << key;
        EXPECT_EQ(*decoded, *utils::read_file(item.path())) << key;
    }
    // The loop has shown that each file has an entry; equal counts then rule out entries left over
    // from files that are gone.
    EXPECT_EQ(table.entries().size(), files);
    for (const std::string_view page : {"/index.html", "/float.html", "/preview.html", "/review.html", "/pick.html"}) {
        EXPECT_NE(table.find(page), nullptr) << page;
    }
    EXPECT_EQ(table.serve("/")->path, "/index.html");
    EXPECT_EQ(table.serve("/nope")->path, "/index.html");
}

// The generator over a small folder: the inline script's hash (not the
// external one's) lands in the page's entry.
TEST(EmbedPagesTool, HashesTheInlineScriptsAndStylesOfAPage) {
    const fs::path root = fs::temp_directory_path() / ("embed-pages-" + std::to_string(::getpid()));
    fs::create_directories(root / "pages" / "assets");
    const std::string inline_script = "console.log('loaded');";
    const std::string inline_style = "body{margin:0}";
    // The external script comes first and has no body to hash, and the inline one uses capital
    // tags, so the tool has to tell the two apart and match tags in either case.
    ASSERT_TRUE(write_text(root / "pages" / "index.html",
                                  "<html><head><script type=\"module\" src=\"./assets/a.js\"></script><SCRIPT>" +
                                      inline_script + "</SCRIPT><style>" + inline_style + "</style></head></html>"));
    ASSERT_TRUE(write_text(root / "pages" / "assets" / "a.js", "export {};"));
    const fs::path output = root / "entries.cpp";
    const std::string command = std::string(TILOMA_EMBED_PAGES) + " " + (root / "pages").string() + " " + output.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto source = utils::read_file(output);
    ASSERT_TRUE(source);

    // Computes the expected source on its own: SHA-256 over exactly the bytes between the tags, in
    // standard base64, wrapped as 'sha256-...'. The buffer length from libsodium includes the
    // closing zero, so the text can be read as a C string.
    const auto hash = [](const std::string& body) {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
        char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        return "'sha256-" + std::string(text) + "'";
    };
    // Data blocks are numbered in path order, so /assets/a.js takes kData0 and /index.html kData1,
    // although the page was written first.
    EXPECT_NE(source->find("{\"/index.html\", {kData1, sizeof kData1}, "), std::string::npos) << *source;
    // The script hash comes before the style hash; swapped, each would land in the wrong part of
    // the policy.
    EXPECT_NE(source->find("\"" + hash(inline_script) + "\", \"" + hash(inline_style) + "\"}"), std::string::npos)
        << *source;
    // "export {};" is 10 bytes long, and a file that is not a page has both hash fields empty.
    EXPECT_NE(source->find("{\"/assets/a.js\", {kData0, sizeof kData0}, 10, \"\", \"\"}"), std::string::npos);

    // A folder without index.html is no pages' build.
    fs::remove(root / "pages" / "index.html");
    // The tool has to report failure through its exit status, so that a build stops instead of
    // embedding a table without a main page. Its error output is dropped because the failure is
    // expected.
    EXPECT_NE(std::system((command + " 2>/dev/null").c_str()), 0);
    fs::remove_all(root);
}

}  // namespace
