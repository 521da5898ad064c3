/*
 * Checks the memory store: its JSON file, its behaviour when reading or saving fails, and the item
 * form and event it hands to others. Code reaches the store through a callback, changes it in
 * memory and saves it explicitly, so a change and its saving can succeed separately. The fixture
 * sets up a temporary home before each test, since saving needs a data directory. Most tests write
 * a file or raise the cursor, then compare the file with a copy of the store.
 */
#include "memory/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/cloud_home.h"
#include "support/spdlog_capture.h"

namespace {

namespace fs = std::filesystem;
namespace tm = commands::tiloma_memory;

constexpr std::string_view kFile = "tiloma-memory.json";

unsigned mode_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type and keeps the nine permission bits, so 0600 means read and
    // write for the owner alone.
    return info.st_mode & 0777;
}

// A change that raises the pull cursor and saves.
utils::Result<void> raise_cursor(std::uint64_t to) {
    return tm::with_store([&](tm::MemoryStore& store) {
        // The change is made before the save is tried, so it stays in memory even when saving
        // returns an error.
        store.sync_cursor = to;
        return tm::save_to_disk(store);
    });
}

tm::MemoryStore snapshot() {
    // Copies the store out, so the checks work on a value that later changes do not touch. Nothing
    // is saved on this path.
    return *tm::with_store([](tm::MemoryStore& store) { return utils::Result<tm::MemoryStore>(store); });
}

class MemoryStore : public ::testing::Test {
protected:
    void SetUp() override { home.init(); }
    test_support::CloudHome home;
};

TEST_F(MemoryStore, WithoutAFileTheStoreIsEmptyUntilTheFirstChangeWritesIt) {
    EXPECT_EQ(snapshot(), tm::MemoryStore{});
    EXPECT_FALSE(fs::exists(home.file(kFile)));

    // Setting the cursor to the 0 it already has still writes the file: a save is not skipped for
    // an unchanged store.
    ASSERT_TRUE(raise_cursor(0).ok());
    EXPECT_EQ(home.read(kFile), "{\n  \"items\": [],\n  \"syncCursor\": 0,\n  \"lastPushAt\": 0\n}");
    EXPECT_EQ(mode_of(home.file(kFile)), 0600u);
}

TEST_F(MemoryStore, RoundTripFillsDefaultsAndDropsNullNotesEmptyAliasesAndUnknownKeys) {
    // The first item lacks deleted, aliases, hits and synced, and the store lacks syncCursor; all
    // get defaults. The second holds the largest 64-bit updatedAt and 32-bit hits, which must come
    // back digit for digit; a double could not hold that updatedAt exactly. Unknown kinds and
    // statuses are kept as plain text.
    home.put(kFile, R"({"items": [
        {"id": "a", "kind": "term", "text": "Tiloma", "note": null, "sourceApp": null,
         "createdAt": 1, "updatedAt": 2, "status": "approved", "extra": [1]},
        {"id": "b", "kind": "odd kind", "text": "会议", "note": "n", "sourceApp": "Mail",
         "createdAt": 3, "updatedAt": 18446744073709551615, "status": "whatever", "deleted": true,
         "aliases": ["tilo ma", "ti loma"], "hits": 4294967295, "synced": true}
      ], "lastPushAt": 7, "future": {}})");
    ::chmod(home.file(kFile).c_str(), 0644);

    const tm::MemoryStore loaded = snapshot();
    ASSERT_EQ(loaded.items.size(), 2u);
    EXPECT_EQ(loaded.items[0].note, std::nullopt);
    EXPECT_EQ(loaded.items[0].hits, 0u);
    EXPECT_EQ(loaded.sync_cursor, 0u);
    EXPECT_EQ(loaded.last_push_at, 7u);

    ASSERT_TRUE(raise_cursor(9).ok());
    EXPECT_EQ(home.read(kFile), R"({
  "items": [
    {
      "id": "a",
      "kind": "term",
      "text": "Tiloma",
      "createdAt": 1,
      "updatedAt": 2,
      "status": "approved",
      "deleted": false,
      "hits": 0,
      "synced": false
    },
    {
      "id": "b",
      "kind": "odd kind",
      "text": "会议",
      "note": "n",
      "sourceApp": "Mail",
      "createdAt": 3,
      "updatedAt": 18446744073709551615,
      "status": "whatever",
      "deleted": true,
      "aliases": [
        "tilo ma",
        "ti loma"
      ],
      "hits": 4294967295,
      "synced": true
    }
  ],
  "syncCursor": 9,
  "lastPushAt": 7
})");
    // The file was opened up to 0644 before loading; saving narrows it to 0600 again.
    EXPECT_EQ(mode_of(home.file(kFile)), 0600u);
    // No temporary or set-aside file stays behind after a normal save.
    EXPECT_TRUE(home.files_starting("tiloma-memory.json.").empty());
}

TEST_F(MemoryStore, AnUnreadableFileGivesTheEmptyStoreAndIsSetAsideWhole) {
    const std::string item = R"("id": "a", "kind": "term", "text": "t", "createdAt": 1, "updatedAt": 1)";
    // A single bad value makes the whole file unreadable rather than costing one item. An absent
    // syncCursor is fine, but null is not. 4294967296 is one more than 32 bits hold. The createdAt
    // row is both negative and a repeated key. The rest have a fraction, a second document, a
    // repeated key, a UTF-8 lead byte without its continuation, and a text that ends early.
    const std::string cases[] = {
        "{\"items\": [{" + item + "}]}",  // no status
        R"({"items": [], "syncCursor": null})",
        "{\"items\": [{" + item + R"(, "status": "approved", "hits": 4294967296}]})",
        "{\"items\": [{" + item + R"(, "status": "approved", "createdAt": -1}]})",
        R"({"items": [], "lastPushAt": 1.5})",
        R"({"items": []} {})",
        R"({"items": [], "items": []})",
        "{\"items\": [{" + item + ", \"status\": \"\xc3\"}]}",
        R"({"items": [)",
    };
    for (const std::string& text : cases) {
        // Each row gets a new home, so neither the store in memory nor set-aside files carry over
        // from the row before.
        test_support::CloudHome fresh;
        fresh.init();
        fresh.put(kFile, text);
        test_support::CapturedLogger log("commands::tiloma_memory");

        EXPECT_EQ(snapshot(), tm::MemoryStore{}) << text;
        EXPECT_EQ(fresh.read(kFile), text);  // reading alone leaves it
        // The first save moves the old file aside unchanged and then writes the new store under
        // the usual name, so the user's data can still be recovered.
        ASSERT_TRUE(raise_cursor(5).ok()) << text;

        const auto aside = fresh.files_starting("tiloma-memory.json.unreadable-");
        ASSERT_EQ(aside.size(), 1u) << text;
        EXPECT_EQ(*utils::read_file(aside[0]), text);
        EXPECT_EQ(json::from_text<tm::MemoryStore>(fresh.read(kFile))->sync_cursor, 5u);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].first, spdlog::level::warn);

        ASSERT_TRUE(raise_cursor(6).ok());  // set aside once only
        EXPECT_EQ(fresh.files_starting("tiloma-memory.json.unreadable-").size(), 1u);
    }
}

TEST_F(MemoryStore, AFailedSaveKeepsTheChangeForTheNextSave) {
    ASSERT_TRUE(raise_cursor(1).ok());
    fs::remove(home.file(kFile));
    // A directory at that path makes the save fail with "Is a directory", whatever the store
    // contains.
    fs::create_directory(home.file(kFile));  // a folder where the file goes

    const auto failed = tm::with_store([](tm::MemoryStore& store) {
        store.items.push_back({.id = "kept", .kind = "memo", .text = "x", .created_at = 1, .updated_at = 1,
                               .status = "pending"});
        return tm::save_to_disk(store);
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Is a directory");
    // The failed save did not undo the change: the item is still in memory.
    ASSERT_EQ(snapshot().items.size(), 1u);

    fs::remove(home.file(kFile));
    // This call only raises the cursor, yet the file then holds the item as well, because a save
    // writes the whole store from memory.
    ASSERT_TRUE(raise_cursor(2).ok());
    const auto written = json::from_text<tm::MemoryStore>(home.read(kFile));
    ASSERT_TRUE(written) << written.error();
    ASSERT_EQ(written->items.size(), 1u);
    EXPECT_EQ(written->items[0].id, "kept");
    EXPECT_EQ(written->sync_cursor, 2u);
}

TEST_F(MemoryStore, BeforeSetupTheStoreIsEmptyAndSavesFail) {
    // Undoes the setup made by the fixture, so there is no data directory to save into.
    commands::tiloma_settings::detail::reset();
    EXPECT_EQ(raise_cursor(1).error(), "app data dir not initialised");
    // The cursor is 1 although the save failed; the change lives on in memory only.
    EXPECT_EQ(snapshot().sync_cursor, 1u);
}

TEST(MemoryContract, NineMembersSortedByKeyWithNullForAbsentTexts) {
    // Aliases, hits and synced are set here to show that they stay out of the contract form.
    tm::MemoryItem item{.id = "i", .kind = "term", .text = "t", .created_at = 1, .updated_at = 2,
                        .status = "pending", .deleted = true, .aliases = {"a"}, .hits = 3, .synced = true};
    // An absent note or sourceApp is written as null here, whereas the store's file leaves the key
    // out.
    EXPECT_EQ(json::write_compact(item.to_contract()),
              R"({"createdAt":1,"deleted":true,"id":"i","kind":"term","note":null,"sourceApp":null,)"
              R"("status":"pending","text":"t","updatedAt":2})");
    item.note = "n";
    item.source_app = "Notes";
    EXPECT_EQ(json::write_compact(item.to_contract()),
              R"({"createdAt":1,"deleted":true,"id":"i","kind":"term","note":"n","sourceApp":"Notes",)"
              R"("status":"pending","text":"t","updatedAt":2})");
}

TEST(MemoryNotify, SendsTheChangeWithANullPayloadToEveryWindow) {
    test_support::RecordingSink sink;
    tm::notify(sink);
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].name, "tiloma-memory-changed");
    // The payload is JSON text, so this is the four-letter literal null and not an empty string.
    EXPECT_EQ(sink.events()[0].payload, "null");
    EXPECT_EQ(sink.events()[0].window, "");
}

}  // namespace
