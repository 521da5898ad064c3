/*
 * Unpacks real zip archives through the downloader's extraction functions and checks the folder
 * tree, file bytes and error text that come out. A typical fixture test writes inputs under
 * source, shells out to zip, bsdtar or a Python script to pack them, extracts into a target under
 * models, and compares the listing from tree with an exact set. Because the comparison is exact, a
 * stray or leftover file fails a test just as a missing one does. The zip, bsdtar and python3
 * commands must be on the PATH, and the command lines rely on POSIX shell quoting.
 */
#include "downloads/extract.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace fs = std::filesystem;
using namespace utils::downloader;

namespace {

// CTest names the source tree; __FILE__ may be relative to the build folder.
fs::path make_zip_script() {
    if (const char* root = std::getenv("TILOMA_SOURCE_DIR")) return fs::path(root) / "tests/src/downloads/make_zip.py";
    return fs::path(__FILE__).parent_path() / "make_zip.py";
}

const fs::path kMakeZip = make_zip_script();

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// compare against non-empty text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Parents are created first because ofstream does not make folders. An existing file is truncated.
// The temporary stream dies at the end of its statement, which flushes and closes the file before
// a later command reads it.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every file and folder under root, relative, "/" after folders.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> found;
    // This overload throws if root does not exist, so listing an absent folder fails the test
    // instead of returning an empty set.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) name += "/";
        found.insert(name);
    }
    return found;
}

// Returns the raw status of std::system, so compare it only with 0, which means the command ran
// and succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

// GoogleTest builds a new fixture object for each test, so the constructor prepares source and
// models anew every time.
class ExtractTest : public ::testing::Test {
protected:
    ExtractTest() : root(test_support::temp_dir()), source(root / "src"), models(root / "models") {
        fs::create_directories(source);
        fs::create_directories(models);
    }

    // Zips the given paths (relative to source) with the zip tool and its options.
    fs::path zip_tool(const std::string& options, const std::string& paths) {
        const fs::path archive = root / "tool.zip";
        // zip adds to an archive that already exists, so members of an earlier call would remain.
        // The path is the same on each call, which means a new call also invalidates the archive
        // returned before.
        fs::remove(archive);
        // The cd makes the stored names relative to source. paths goes to the shell unquoted so
        // that it splits into several arguments; names with special characters need their own
        // quotes. EXPECT is used because ASSERT cannot return from a non-void function.
        EXPECT_EQ(run("cd '" + source.string() + "' && zip -q " + options + " '" + archive.string() + "' " + paths), 0);
        return archive;
    }

    // An archive from make_zip.py: entries are "name=file relative to source" or "folder/".
    fs::path make_zip(const std::string& method, const std::vector<std::string>& entries) {
        const fs::path archive = root / ("made-" + method + ".zip");
        std::string command = "cd '" + source.string() + "' && python3 '" + kMakeZip.string() + "' '" +
                              archive.string() + "' " + method;
        // Quoting keeps each "name=file" pair together as one argument.
        for (const std::string& entry : entries) command += " '" + entry + "'";
        EXPECT_EQ(run(command), 0);
        return archive;
    }

    // Members initialize in this order, and source and models are built from root, so root must
    // stay first.
    fs::path root, source, models;
};

TEST(SafeEntryName, Table) {
    struct Case {
        std::string_view stored;
        std::optional<std::string> safe;
    };
    // What matters is the depth along the way: "a/../b" goes down one and back to the top, so it
    // reduces to "b", while "a/../../x" steps above the top and is refused. "." is accepted but
    // yields an empty path, which differs from a refusal. A NUL byte is refused; backslashes and
    // "C:" are kept as ordinary characters.
    const Case cases[] = {
        {"a/b.txt", "a/b.txt"},   {"./a//b", "a/b"},        {"a/../b", "b"},       {"a/", "a"},
        {"/etc/passwd", {}},      {"../x", {}},              {"a/../../x", {}},     {"..", {}},
        {".", ""},                {std::string_view("a\0b", 3), {}}, {"C:/x", "C:/x"}, {"a\\..\\b", "a\\..\\b"},
    };
    for (const Case& c : cases) {
        const auto safe = safe_entry_name(c.stored);
        // ASSERT stops here on a mismatch, so the dereferences below only happen when both sides
        // hold a value.
        ASSERT_EQ(safe.has_value(), c.safe.has_value()) << c.stored;
        if (safe) {
            EXPECT_EQ(safe->string(), *c.safe) << c.stored;
        }
    }
}

TEST_F(ExtractTest, EveryCompressionMethodUnpacks) {
    std::string payload;
    // Repetitive text that compresses well: 97 distinct rows repeated, 137930 bytes in total.
    for (int i = 0; i < 20000; ++i) payload += "row " + std::to_string(i % 97) + "\n";
    write_file(source / "abc" / "model.bin", payload);
    write_file(source / "abc" / "vocab.txt", "tokens");

    struct Case {
        std::string name;
        std::string command;  // makes root/case.zip from source; empty: make_zip.py with that method
    };
    const std::string out = "'" + (root / "case.zip").string() + "'";
    const Case cases[] = {
        {"stored (zip)", "zip -q -0 -r " + out + " abc"},
        {"deflated (zip)", "zip -q -9 -r " + out + " abc"},
        {"bzip2 (zip)", "zip -q -Z bzip2 -r " + out + " abc"},
        {"stored (bsdtar)", "bsdtar --format zip --options zip:compression=store -cf " + out + " abc"},
        {"deflated (bsdtar)", "bsdtar --format zip --options zip:compression=deflate -cf " + out + " abc"},
        {"lzma", ""},
        {"zstd", ""},
        {"xz", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's archive, since zip would otherwise update it instead of
        // starting over.
        fs::remove(root / "case.zip");
        if (c.command.empty()) {
            const fs::path made = make_zip(c.name, {"abc/", "abc/model.bin=abc/model.bin", "abc/vocab.txt=abc/vocab.txt"});
            fs::rename(made, root / "case.zip");
        } else {
            ASSERT_EQ(run("cd '" + source.string() + "' && " + c.command), 0);
        }
        // The target's name contains the folder's name, for example "lzma-abc.gguf" and "abc", and
        // the expected tree has no "abc/" level. A separate target per case keeps one method's
        // output from hiding another's failure.
        const fs::path target = models / (c.name + "-abc.gguf");
        auto extracted = extract_zip(root / "case.zip", target);
        ASSERT_TRUE(extracted) << extracted.error();
        EXPECT_EQ(tree(target), (std::set<std::string>{"model.bin", "vocab.txt"}));
        EXPECT_EQ(read_file(target / "model.bin"), payload);
        EXPECT_FALSE(fs::exists(staging_path(target)));
    }
}

TEST_F(ExtractTest, FlatteningOfASingleFolder) {
    struct Case {
        std::string name;
        std::string folder;  // the archive's only top-level folder; empty: two files at the top
        std::string target;
        std::set<std::string> expected;
    };
    // The single top folder disappears when its name is part of the target's, when the target's
    // full name is part of it, or when it is called "models". "data" matches none of these, so it
    // stays as a level of its own.
    const Case cases[] = {
        {"named like the target", "abc", "abc.gguf", {"a.bin", "sub/", "sub/b.bin"}},
        {"target name inside the folder's", "abc.gguf-files", "abc.gguf", {"a.bin", "sub/", "sub/b.bin"}},
        {"models", "models", "other.gguf", {"a.bin", "sub/", "sub/b.bin"}},
        {"unrelated folder", "data", "abc.gguf", {"data/", "data/a.bin", "data/sub/", "data/sub/b.bin"}},
        {"files at the top", "", "abc.gguf", {"a.bin", "sub/", "sub/b.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty source, so files of the previous layout cannot end up in
        // this archive.
        fs::remove_all(source);
        const fs::path base = c.folder.empty() ? source : source / c.folder;
        write_file(base / "a.bin", "A");
        write_file(base / "sub" / "b.bin", "B");
        const fs::path archive = zip_tool("-r", c.folder.empty() ? "a.bin sub" : c.folder);
        // Four cases share the target name "abc.gguf". Extraction keeps files that are already in
        // a target, so each case needs its own parent folder.
        const fs::path target = models / c.name / c.target;
        auto extracted = extract_zip(archive, target);
        ASSERT_TRUE(extracted) << extracted.error();
        EXPECT_EQ(tree(target), c.expected);
        EXPECT_FALSE(fs::exists(staging_path(target)));
    }
}

// Folder "m" is flattened into "m.gguf", so the archived "m/a.bin" lands on the old a.bin, while
// keep.txt has no counterpart in the archive.
TEST_F(ExtractTest, ExistingFilesAreReplacedAndOthersStay) {
    write_file(source / "m" / "a.bin", "new");
    write_file(models / "m.gguf" / "a.bin", "old");
    write_file(models / "m.gguf" / "keep.txt", "kept");
    auto extracted = extract_zip(zip_tool("-r", "m"), models / "m.gguf");
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_EQ(read_file(models / "m.gguf" / "a.bin"), "new");
    EXPECT_EQ(read_file(models / "m.gguf" / "keep.txt"), "kept");
}

TEST_F(ExtractTest, EmptyFolderEntryMakesAnEmptyFolder) {
    fs::create_directories(source / "top" / "empty");
    write_file(source / "top" / "x.bin", "x");
    auto extracted = extract_zip(zip_tool("-r", "top"), models / "t.gguf");
    ASSERT_TRUE(extracted) << extracted.error();
    // "top" stays although it contains the letter "t" of the target's stem: the full name "t.gguf"
    // does not occur in it, nor "top" in "t.gguf".
    EXPECT_EQ(tree(models / "t.gguf"), (std::set<std::string>{"top/", "top/empty/", "top/x.bin"}));
}

TEST_F(ExtractTest, UnsafeNamesAreNotWrittenAnywhere) {
    write_file(source / "payload", "evil");
    write_file(source / "good.bin", "good");
    // Refused names are skipped and do not fail the archive, so the good entries still arrive.
    // "sub/../fine.bin" also contains "..", but never leaves the top and becomes "fine.bin".
    const fs::path archive = make_zip("store", {"../escaped=payload", "/tmp/tiloma-absolute-escape=payload",
                                                "sub/../../escaped2=payload", "good.bin=good.bin",
                                                "sub/../fine.bin=good.bin"});
    // The extra "deep" level leaves room inside the test's own folder to look for escapes:
    // "../escaped" taken from the target would be models/deep/escaped.
    const fs::path target = models / "deep" / "t.gguf";
    auto extracted = extract_zip(archive, target);
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_EQ(tree(target), (std::set<std::string>{"fine.bin", "good.bin"}));
    EXPECT_FALSE(fs::exists(models / "deep" / "escaped"));
    EXPECT_FALSE(fs::exists(models / "escaped2"));
    EXPECT_FALSE(fs::exists(models / "deep" / "escaped2"));
    EXPECT_FALSE(fs::exists("/tmp/tiloma-absolute-escape"));
}

TEST_F(ExtractTest, LinkEntriesNeverBecomeLinks) {
    fs::create_directories(source / "m");
    // Creating a symlink does not require its destination to exist, so the test does not depend on
    // this file.
    fs::create_symlink("/etc/hostname", source / "m" / "link");
    write_file(source / "m" / "a.bin", "a");
    const fs::path target = models / "m.gguf";
    // With -y zip stores the link itself instead of the file it points to, which gives the archive
    // a real link entry.
    auto extracted = extract_zip(zip_tool("-r -y", "m"), target);
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_EQ(tree(target), (std::set<std::string>{"a.bin", "link"}));
    EXPECT_FALSE(fs::is_symlink(target / "link"));
    EXPECT_TRUE(fs::is_regular_file(target / "link"));
}

TEST_F(ExtractTest, ABombIsRefusedAndItsStagingRemoved) {
    write_file(source / "zeros.bin", std::string(8 << 20, '\0'));
    const fs::path bomb = zip_tool("-9", "zeros.bin");
    // Confirms the premise: 8388608 zero bytes pack into less than 64 KiB, so the archive's own
    // size is far below the limit and only the unpacked size can exceed it.
    ASSERT_LT(fs::file_size(bomb), 64u * 1024);
    const fs::path target = models / "bomb.gguf";
    // 1 << 20 is the 1048576 quoted in the error. The single entry is well under max_entries, so
    // the byte limit alone is tested.
    auto extracted = extract_zip(bomb, target, ExtractLimits{.max_total_bytes = 1 << 20, .max_entries = 100});
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(), "Zip archive unpacks to more than 1048576 bytes");
    EXPECT_FALSE(fs::exists(staging_path(target)));
    // is_empty throws on a missing path, so this also requires that the target folder exists after
    // the refusal.
    EXPECT_TRUE(fs::is_empty(target));

    for (int i = 0; i < 5; ++i) write_file(source / ("f" + std::to_string(i)), "x");
    // The reverse case: five one-byte files are tiny, but five entries exceed three.
    auto many = extract_zip(zip_tool("", "f0 f1 f2 f3 f4"), target, ExtractLimits{.max_total_bytes = 1 << 20, .max_entries = 3});
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(), "Zip archive holds more than 3 entries");
    EXPECT_FALSE(fs::exists(staging_path(target)));
}

TEST_F(ExtractTest, LeftoverStagingFilesDoNotLeakIntoTheTarget) {
    const fs::path target = models / "m.gguf";
    // Plays the part of an interrupted run by planting a file in the staging folder before
    // extraction starts.
    write_file(staging_path(target) / "stale.bin", "stale");
    write_file(source / "m" / "a.bin", "a");
    auto extracted = extract_zip(zip_tool("-r", "m"), target);
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_EQ(tree(target), (std::set<std::string>{"a.bin"}));
}

TEST_F(ExtractTest, Failures) {
    write_file(source / "a.bin", "secret data");
    const fs::path encrypted = zip_tool("-P secret", "a.bin");
    auto locked = extract_zip(encrypted, models / "e.gguf");
    ASSERT_FALSE(locked);
    // rfind with position 0 can only match at the start, so this is a prefix test. The rest of the
    // message is left open.
    EXPECT_EQ(locked.error().rfind("Failed to read zip entry 0: ", 0), 0u) << locked.error();

    auto missing = extract_zip(root / "nothing.zip", models / "n.gguf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to open zip file: No such file or directory");

    write_file(root / "junk.zip", std::string(4096, 'j'));
    auto junk = extract_zip(root / "junk.zip", models / "j.gguf");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().rfind("Failed to read zip archive: ", 0), 0u) << junk.error();
    // Unlike the size and entry limits above, an unreadable archive fails without a target folder
    // being made.
    EXPECT_FALSE(fs::exists(models / "j.gguf"));
}

TEST_F(ExtractTest, CopyDirAllCopiesTheTree) {
    write_file(root / "from" / "a.txt", "a");
    write_file(root / "from" / "x" / "y" / "b.txt", "b");
    // The destination exists beforehand with an older a.txt, so the copy has to merge into it and
    // overwrite.
    write_file(root / "to" / "a.txt", "old");
    ASSERT_TRUE(copy_dir_all(root / "from", root / "to"));
    EXPECT_EQ(tree(root / "to"), (std::set<std::string>{"a.txt", "x/", "x/y/", "x/y/b.txt"}));
    EXPECT_EQ(read_file(root / "to" / "a.txt"), "a");
    auto failed = copy_dir_all(root / "absent", root / "to2");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Failed to read directory " + (root / "absent").string() + ": ", 0), 0u);
}

}  // namespace

namespace {

TEST_F(ExtractTest, AModelArchivePutsItsOneModelFileWhereTheScannerLooks) {
    struct Case {
        std::string name;
        std::vector<std::string> files;  // relative to source, zipped as they are
        std::string model;               // the archive's model file; empty: refused
        std::string result;              // file name in models, or the error
    };
    // The target is always "x-Q8_0.gguf", but the ending comes from the file found, so
    // "ggml-model.bin" becomes "x-Q8_0.bin". Endings are case-sensitive: "weights.GGUF" does not
    // count as a model. With two candidates the error lists both paths.
    const Case cases[] = {
        {"nested with extras", {"wrap/inner/weights.gguf", "wrap/README.md", "wrap/tokens.txt"}, "wrap/inner/weights.gguf",
         "x-Q8_0.gguf"},
        {"a legacy file keeps its ending", {"ggml-model.bin"}, "ggml-model.bin", "x-Q8_0.bin"},
        {"no model file", {"README.md", "weights.GGUF"}, "",
         "The archive holds no model file (a .gguf or .bin file)"},
        {"two model files", {"a/one.gguf", "b/two.bin"}, "",
         "The archive holds 2 model files (a/one.gguf, b/two.bin); a model archive holds one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(source);
        fs::remove_all(models);
        // remove_all deletes models itself too, and tree needs the folder to exist.
        fs::create_directories(models);
        std::string paths;
        for (const std::string& file : c.files) {
            write_file(source / file, "bytes of " + file);
            paths += " '" + file + "'";
        }
        const fs::path target = models / "x-Q8_0.gguf";
        auto extracted = extract_zip_model(zip_tool("-r", paths), target);
        if (c.model.empty()) {
            ASSERT_FALSE(extracted);
            EXPECT_EQ(extracted.error(), c.result);
            // The streamed part is evaluated only when the check fails, that is when the set has
            // an element, so begin() is never dereferenced on an empty set.
            EXPECT_TRUE(tree(models).empty()) << *tree(models).begin();
            continue;
        }
        ASSERT_TRUE(extracted) << extracted.error();
        EXPECT_EQ(*extracted, models / c.result);
        EXPECT_EQ(read_file(*extracted), "bytes of " + c.model);
        // Only the model file: no folder at the target, no staging folder, no extras.
        EXPECT_EQ(tree(models), (std::set<std::string>{c.result}));
    }
}

TEST_F(ExtractTest, AModelArchiveThatCannotBeReadLeavesNothing) {
    write_file(root / "junk.zip", std::string(4096, 'j'));
    auto junk = extract_zip_model(root / "junk.zip", models / "j-Q8_0.gguf");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().rfind("Failed to read zip archive: ", 0), 0u) << junk.error();
    EXPECT_TRUE(tree(models).empty());

    // A staging folder of an interrupted run is not mistaken for the archive's files.
    write_file(models / "k-Q8_0.extract_tmp" / "old.gguf", "old");
    write_file(source / "new.gguf", "new");
    // If old.gguf were counted along with new.gguf, the archive would appear to hold two models
    // and be refused.
    auto fresh = extract_zip_model(zip_tool("", "new.gguf"), models / "k-Q8_0.gguf");
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(read_file(*fresh), "new");
    EXPECT_EQ(tree(models), (std::set<std::string>{"k-Q8_0.gguf"}));
}

}  // namespace
