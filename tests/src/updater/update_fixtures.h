// Update archives (gzip-compressed tar, written with libarchive) and
// minisign key pairs and signatures made with Debian's minisign; header only.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace test_support {

// One member of a test archive. The meaning of content depends on kind: make_tar_gz writes it as
// the body of a file or as the target of a link, and ignores it for a folder or a fifo. The
// helpers below cover each kind except fifo, which a test has to build as a TarEntry itself.
struct TarEntry {
    enum class Kind { file, folder, symlink, hardlink, fifo };
    std::string name;
    Kind kind = Kind::file;
    std::string content{};  // a file's bytes, or a link's target
    int mode = 0644;
};

inline TarEntry file_entry(std::string name, std::string content, int mode = 0644) {
    return {std::move(name), TarEntry::Kind::file, std::move(content), mode};
}
inline TarEntry folder_entry(std::string name) { return {std::move(name), TarEntry::Kind::folder, {}, 0755}; }
inline TarEntry symlink_entry(std::string name, std::string target) {
    return {std::move(name), TarEntry::Kind::symlink, std::move(target), 0777};
}
inline TarEntry hardlink_entry(std::string name, std::string target) {
    return {std::move(name), TarEntry::Kind::hardlink, std::move(target), 0644};
}

// The entries as a .tar.gz, in order.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    // The write callback appends to this string through a plain pointer, so it must outlive the
    // writer and must not move before archive_write_close has run.
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // A last block size of 1 means no padding, so the output ends where the gzip stream ends and
    // not at a multiple of the block size.
    archive_write_set_bytes_in_last_block(writer, 1);
    // The lambda captures nothing because libarchive takes a C function pointer; the string
    // travels as the client data instead. Returning size reports that the whole piece was taken.
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* self, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(self)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const TarEntry& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
        switch (item.kind) {
            case TarEntry::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size has to stand in the header before any data is written, since libarchive
                // accepts only as many body bytes as the header announced.
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
            case TarEntry::Kind::folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.content.c_str());
                break;
            case TarEntry::Kind::hardlink:
                // Tar marks a hard link by its link target and not by a file type of its own, so
                // the entry stays a regular file and gets neither a size nor a body.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.content.c_str());
                break;
            case TarEntry::Kind::fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string.
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
        // Link targets went into the header already; writing content for them here would treat the
        // target as a body.
        if (item.kind == TarEntry::Kind::file && !item.content.empty()) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing flushes the end of the tar and the gzip trailer into out, so out is complete only
    // after this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

inline std::string base64(const std::string& bytes) {
    // The encoded length counts the terminating NUL: 3 bytes need 5, of which 4 are text.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

inline std::string read_whole(const std::filesystem::path& path) {
    // A file that cannot be opened yields an empty string and no test failure here.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A minisign key pair without a password, in a folder of the running test.
class MinisignKey {
public:
    // Keys with different names get separate folders, so one test can hold several. The paths are
    // put in single quotes for the shell and must not contain one.
    explicit MinisignKey(const std::string& name = "key") : folder_(std::filesystem::path(temp_dir()) / name) {
        std::filesystem::create_directories(folder_);
        // With -W the secret key is stored without a password, so that sign_file can run without a
        // prompt; -f lets a key of the same name be overwritten.
        const std::string command = "minisign -G -W -f -p '" + (folder_ / "key.pub").string() + "' -s '" +
                                    (folder_ / "key.sec").string() + "' >/dev/null 2>&1";
        // A missing minisign program also ends here, as the shell then returns a non-zero status.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    // As the application configuration holds it: base64 of the key file.
    std::string pubkey_config() const { return base64(read_whole(folder_ / "key.pub")); }

    // The signature file of bytes, as base64 (the update service's form).
    std::string sign(const std::string& bytes, bool legacy = false,
                     const std::string& trusted_comment = "timestamp:1 file:update.tar.gz") const {
        return base64(sign_file(bytes, legacy, trusted_comment));
    }

    // The signature file itself.
    std::string sign_file(const std::string& bytes, bool legacy, const std::string& trusted_comment) const {
        // Each call on the same key reuses these two file names, so calls must not run at the same
        // time.
        const auto file = folder_ / "message";
        // The temporary stream closes at the end of this statement, which puts the bytes on disk
        // before minisign reads them.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        const auto signature = folder_ / "message.minisig";
        // With -l minisign signs the message itself; without it, it signs a hash of the message.
        // The trusted comment is passed in single quotes and must not contain one.
        const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                                    (folder_ / "key.sec").string() + "' -m '" + file.string() + "' -x '" +
                                    signature.string() + "' -t '" + trusted_comment + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return read_whole(signature);
    }

private:
    std::filesystem::path folder_;
};

}  // namespace test_support
