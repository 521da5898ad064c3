// The memory commands and the learn commands through the dispatcher, on the
// memory store and the shared settings of a temporary home.
#include "commands/tiloma_memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "correction_events/frontmost.h"
#include "memory/terms.h"
#include "src/dispatcher/harness.h"
#include "support/fake_desktop_input.h"
#include "support/memory_home.h"

namespace {

namespace fs = std::filesystem;
namespace tm = commands::tiloma_memory;
using dictionary::config::DictionaryEntry;
using test_support::term_item;
using Ids = std::vector<std::string>;

// Builds an approved item whose created_at is 1, far below what a real clock gives, so a later
// check that updated_at is above 1 can tell a fresh stamp from the seeded one. Aliases, note,
// source, deleted and synced keep their defaults, and a test that depends on one of them sets it
// itself.
tm::MemoryItem memory_item(std::string id, std::string kind, std::string text, std::uint64_t updated_at) {
    return {.id = std::move(id), .kind = std::move(kind), .text = std::move(text), .created_at = 1,
            .updated_at = updated_at, .status = "approved"};
}

// home is declared before app, so the temporary home is in place before the dispatcher is built
// and is still there while the dispatcher is torn down. Tests seed the store through home, act
// through app, and then compare the answer, the store, the saved file, the shared dictionary and
// the sent events.
class MemoryCommands : public ::testing::Test {
protected:
    std::string answer(const std::string& name, const std::string& payload) { return app.answer_text(name, payload); }

    // The answer read back as an item; fails the test when it is not one.
    tm::MemoryItem answered_item(const std::string& name, const std::string& payload) {
        // Kept as text so that a failed read prints the raw answer, which is where an "error: ..."
        // reply shows up.
        const std::string text = answer(name, payload);
        auto read = json::from_text<tm::MemoryItem>(text);
        EXPECT_TRUE(read.ok()) << text;
        // A default item instead of a dereferenced failure lets the calling test run on to its own
        // checks.
        return read ? *read : tm::MemoryItem{};
    }

    // Reduces a list answer to its ids, in answer order, so that a case can state filter and sort
    // results together. An answer that does not read as a list gives no ids, the same as an empty
    // list. That is why the badly typed kind is compared as text through answer().
    Ids listed(const std::string& payload) {
        auto items = json::from_text<std::vector<tm::MemoryItem>>(answer("tiloma_memory_list", payload));
        Ids ids;
        if (items) {
            for (const tm::MemoryItem& listed_item : *items) ids.push_back(listed_item.id);
        }
        return ids;
    }

    // The lock is a temporary that lives until the return value has been copied. The caller gets a
    // snapshot and holds no lock when it sends its next command.
    std::vector<DictionaryEntry> entries() { return (**app.services.settings->lock()).user_dictionary.entries; }
    // Counts from the start of the test, so the expected numbers below are running totals and not
    // the events of the last command.
    std::size_t changes() const { return app.events.named(tm::kMemoryChanged).size(); }

    test_support::MemoryHome home;
    test_support::DispatchHarness app;
};

// Items a, c and f share the time 5 and are expected in that order, which is their seeded order:
// sorting by time must keep ties as stored.
TEST_F(MemoryCommands, ListFiltersByKindAndQueryNewestFirst) {
    tm::MemoryItem tiloma = memory_item("a", "term", "Tiloma", 5);
    tiloma.aliases = {"tilo ma"};
    tm::MemoryItem milk = memory_item("b", "memo", "Buy MILK today", 7);
    milk.note = "ask Bob";
    tm::MemoryItem call = memory_item("c", "todo", "call", 5);
    call.note = "the Milky way";
    tm::MemoryItem elsewhere = memory_item("milk-id", "idea", "x", 9);  // matches only by id, status and source
    elsewhere.status = "milk";
    elsewhere.source_app = "org.milk";
    // Has the newest time and a text that matches the query, so it would lead both the full list
    // and the "mil" list if deleted items were not skipped.
    tm::MemoryItem tombstone = memory_item("e", "memo", "milk", 10);
    tombstone.deleted = true;
    tm::MemoryItem tea = memory_item("f", "term", "tea", 5);
    tea.aliases = {"MilkTea"};
    // Its kind is the one field holding the searched word, so it must be missing from the "mil"
    // results. Its time of 4 puts it last in the full list.
    tm::MemoryItem milk_kind = memory_item("g", "milk", "y", 4);
    home.seed({tiloma, milk, call, elsewhere, tombstone, tea, milk_kind});

    struct Case {
        const char* payload;
        Ids ids;
    };
    // A missing kind, like "all", lets every kind through; another value is compared exactly, so
    // "Term" and "" match nothing. The query is trimmed and case-folded: " MIL " becomes "mil" and
    // finds b by text, c by note and f by alias. A query of blanks filters nothing. Spaces inside
    // the query count: "o m" is found in the alias "tilo ma" but not in "Tiloma".
    const Case cases[] = {
        {"{}", {"milk-id", "b", "a", "c", "f", "g"}},
        {R"({"kind":"all","query":null})", {"milk-id", "b", "a", "c", "f", "g"}},
        {R"({"kind":"term"})", {"a", "f"}},
        {R"({"kind":"Term"})", {}},
        {R"({"kind":""})", {}},
        {R"({"query":" \t "})", {"milk-id", "b", "a", "c", "f", "g"}},
        {R"({"query":"mil"})", {"b", "c", "f"}},
        {R"({"query":" MIL "})", {"b", "c", "f"}},
        {R"({"kind":"memo","query":"mil"})", {"b"}},
        {R"({"query":"o m"})", {"a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(listed(c.payload), c.ids) << c.payload;
    // Listing must not announce a change, or a page that lists again on the event would never
    // stop.
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(answer("tiloma_memory_list", R"({"kind":5})"),
              "error: invalid args `kind` for command `tiloma_memory_list`: invalid type: integer `5`, expected a string");
}

TEST_F(MemoryCommands, AddStoresAnApprovedItemAndMirrorsATerm) {
    struct Case {
        const char* payload;
        const char* error;  // null: added
        const char* text;
        std::optional<std::string> note;
    };
    // Kinds are case-sensitive. Text is trimmed before the empty check, and the ideographic space
    // U+3000 counts as blank. A note is stored with its spaces when it has other content, but a
    // note of blanks becomes no note.
    const Case cases[] = {
        {R"({"kind":"note","text":"x"})", "bad kind note", nullptr, std::nullopt},
        {R"({"kind":"Memo","text":"x"})", "bad kind Memo", nullptr, std::nullopt},
        {R"({"kind":"memo","text":" \u3000 "})", "empty", nullptr, std::nullopt},
        {R"({"kind":"memo","text":"  buy milk  ","note":"  keep spaces  "})", nullptr, "buy milk", "  keep spaces  "},
        {R"({"kind":"idea","text":"a","note":"   "})", nullptr, "a", std::nullopt},
        {R"({"kind":"term","text":" Kafka "})", nullptr, "Kafka", std::nullopt},
        {R"({"kind":"term","text":"Kafka","note":null})", nullptr, "Kafka", std::nullopt},
    };
    // Number of accepted cases so far. A refused case must leave the store at this size, and an
    // accepted one must bring the saved items and the events up to it.
    std::size_t added = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        if (c.error) {
            EXPECT_EQ(answer("tiloma_memory_add", c.payload), std::string("error: ") + c.error);
            EXPECT_EQ(home.items().size(), added);
            continue;
        }
        const tm::MemoryItem made = answered_item("tiloma_memory_add", c.payload);
        ++added;
        EXPECT_EQ(made.text, c.text);
        EXPECT_EQ(made.note, c.note);
        EXPECT_EQ(made.id.size(), 36u);
        EXPECT_EQ(made.status, "approved");
        EXPECT_EQ(made.created_at, made.updated_at);
        EXPECT_EQ(made.source_app, std::nullopt);
        EXPECT_EQ(made.hits, 0u);
        EXPECT_FALSE(made.deleted || made.synced);
        // Stops the test on a wrong count, because back() on an empty vector is undefined.
        ASSERT_EQ(home.saved_items().size(), added);
        EXPECT_EQ(home.saved_items().back(), made);
        EXPECT_EQ(changes(), added);
    }
    // The accepted cases are stored in order as "buy milk", "a", "Kafka", "Kafka", so indexes 2
    // and 3 are the two terms.
    const auto items = home.items();
    EXPECT_NE(items[2].id, items[3].id);  // the same term twice: two items
    // Two items with the same term share one dictionary entry; the memo and the idea add none.
    EXPECT_EQ(entries(), (std::vector<DictionaryEntry>{{"Kafka", {}}}));
    EXPECT_EQ(home.stored_dictionary()->entries, entries());
    // One for each term added, the second too, although it leaves the entries as they were.
    EXPECT_EQ(app.events.named(tm::kConfigUpdated).size(), 2u);
}

// Uses one live memo and one tombstone. The memo starts with synced and a source application set,
// so that the test can show a patch leaves both alone.
TEST_F(MemoryCommands, UpdateChecksThePatchThenEditsTheItem) {
    tm::MemoryItem memo = memory_item("memo", "memo", "old text", 1);
    memo.note = "old note";
    memo.synced = true;
    memo.source_app = "org.app";
    tm::MemoryItem gone = memory_item("gone", "memo", "hidden", 1);
    gone.deleted = true;
    home.seed({memo, gone});

    struct Refused {
        const char* payload;
        const char* error;
    };
    // The first row has two bad fields and is answered with the status error, which pins that
    // status is checked before kind.
    const Refused refused[] = {
        {R"({"id":"memo","patch":{"status":"nope","kind":"bad"}})", "bad status nope"},
        {R"({"id":"memo","patch":{"status":"approved","kind":"Term"}})", "bad kind Term"},
        {R"({"id":"none","patch":{"text":"x"}})", "not found"},
    };
    for (const Refused& c : refused) {
        EXPECT_EQ(answer("tiloma_memory_update", c.payload), std::string("error: ") + c.error);
        // Memory and the saved file are both compared with the seeded item, so a refused patch may
        // not leave a half-applied edit in either.
        EXPECT_EQ(home.items()[0], memo);
        EXPECT_EQ(home.saved_items()[0], memo);
    }
    EXPECT_EQ(changes(), 0u);

    struct Case {
        const char* payload;
        const char* text;
        std::optional<std::string> note;
        const char* status;
        const char* kind;
    };
    // The rows run in order on one item, each starting from the result of the row before. Blank
    // text and a null note mean "leave as is", and an unknown key is ignored. New text is trimmed
    // while a note keeps its spaces, and an empty note clears it. A patch may also be an array,
    // read in the order text, note, status, kind.
    const Case cases[] = {
        {R"({"id":"memo","patch":{}})", "old text", "old note", "approved", "memo"},
        {R"({"id":"memo","patch":{"text":"  \n ","note":null,"other":1}})", "old text", "old note", "approved", "memo"},
        {R"({"id":"memo","patch":{"text":" new text ","note":" n "}})", "new text", " n ", "approved", "memo"},
        {R"({"id":"memo","patch":{"note":""}})", "new text", std::nullopt, "approved", "memo"},
        {R"({"id":"memo","patch":["again",null,"rejected","todo"]})", "again", std::nullopt, "rejected", "todo"},
    };
    std::size_t changed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // The raw text is kept beside the parsed item, since parsing cannot show whether an absent
        // note was left out or written as null.
        const std::string text = answer("tiloma_memory_update", c.payload);
        const tm::MemoryItem after = *json::from_text<tm::MemoryItem>(text);
        ++changed;
        EXPECT_EQ(after.text, c.text);
        EXPECT_EQ(after.note, c.note);
        // An item without a note leaves the key out altogether.
        EXPECT_EQ(text.find("\"note\"") != std::string::npos, c.note.has_value());
        EXPECT_EQ(after.status, c.status);
        EXPECT_EQ(after.kind, c.kind);
        EXPECT_GT(after.updated_at, 1u);  // moved even when nothing else changed
        EXPECT_EQ(after.created_at, 1u);
        EXPECT_EQ(after.source_app, "org.app");
        EXPECT_TRUE(after.synced);
        EXPECT_EQ(home.saved_items()[0], after);
        EXPECT_EQ(changes(), changed);
    }

    // A tombstone can be edited and stays hidden.
    EXPECT_EQ(answered_item("tiloma_memory_update", R"({"id":"gone","patch":{"text":"still hidden"}})").text,
              "still hidden");
    EXPECT_EQ(listed("{}"), Ids{"memo"});
    EXPECT_TRUE(home.items()[1].deleted);
}

// Follows a dictionary that mixes a spelling the user entered, "tha", with one that also comes
// from a memory item, "teh". Taking an item out of force may remove its own spellings but must not
// touch the user's.
TEST_F(MemoryCommands, UpdateAndDeleteKeepTheDictionaryInStep) {
    home.seed({term_item("the", "approved", {"teh"}), term_item("kafka", "pending", {"kafak"})});
    (**app.services.settings->lock()).user_dictionary.entries = {{"the", {"tha", "teh"}}};

    answer("tiloma_memory_update", R"({"id":"id-the-approved","patch":{"status":"rejected"}})");
    // Rejecting the item takes "teh" away; the entry stays because "tha" has no memory item behind
    // it.
    EXPECT_EQ(entries(), (std::vector<DictionaryEntry>{{"the", {"tha"}}}));
    // The id was made from the status at seeding and does not follow later changes, so
    // "id-kafka-pending" still names the item after its approval.
    answer("tiloma_memory_update", R"({"id":"id-kafka-pending","patch":{"status":"approved"}})");
    EXPECT_EQ(entries(), (std::vector<DictionaryEntry>{{"the", {"tha"}}, {"kafka", {"kafak"}}}));
    EXPECT_EQ(answer("tiloma_memory_delete", R"({"id":"id-kafka-pending"})"), "null");
    // Deleting removes the item's alias, but the term itself stays in the dictionary without
    // spellings.
    EXPECT_EQ(entries(), (std::vector<DictionaryEntry>{{"the", {"tha"}}, {"kafka", {}}}));
    EXPECT_EQ(home.stored_dictionary()->entries, entries());
    // The text form has one line per entry, with the spellings in brackets and no brackets when
    // there are none.
    EXPECT_EQ(home.stored_dictionary()->raw_text, "the (tha)\nkafka");
    EXPECT_EQ(app.events.named(tm::kConfigUpdated).size(), 3u);
}

// The synced flag decides what a delete does: an unsynced item is dropped from the store, a synced
// one stays as a tombstone with its text and a new time.
TEST_F(MemoryCommands, DeleteRemovesOrTombstonesAndAlwaysSendsTheEvent) {
    tm::MemoryItem local = memory_item("local", "memo", "never pushed", 1);
    tm::MemoryItem pushed = memory_item("pushed", "memo", "in the cloud", 1);
    pushed.synced = true;
    tm::MemoryItem last = memory_item("last", "idea", "after", 1);
    home.seed({local, pushed, last});

    EXPECT_EQ(answer("tiloma_memory_delete", R"({"id":"local"})"), "null");
    EXPECT_EQ(home.saved_items(), (std::vector<tm::MemoryItem>{pushed, last}));

    EXPECT_EQ(answer("tiloma_memory_delete", R"({"id":"pushed"})"), "null");
    tm::MemoryItem tombstone = home.saved_items().at(0);
    EXPECT_TRUE(tombstone.deleted);
    EXPECT_TRUE(tombstone.synced);
    EXPECT_GT(tombstone.updated_at, 1u);
    EXPECT_EQ(tombstone.text, "in the cloud");
    EXPECT_EQ(listed("{}"), Ids{"last"});

    // Deleting the tombstone again only moves its time.
    home.seed({[&] {
                   // Puts the time back to 2, so the next stamp is plainly newer. Two deletes
                   // within one clock tick could otherwise give equal times.
                   tm::MemoryItem older = tombstone;
                   older.updated_at = 2;
                   return older;
               }(),
               last});
    EXPECT_EQ(answer("tiloma_memory_delete", R"({"id":"pushed"})"), "null");
    tm::MemoryItem again = home.saved_items().at(0);
    EXPECT_GT(again.updated_at, 2u);
    // With the time made equal, the comparison below covers the other fields at once.
    again.updated_at = tombstone.updated_at;
    EXPECT_EQ(again, tombstone);

    // Compares the file's full content, so an unknown id may not even rewrite it differently.
    const std::string before = home.cloud.read("tiloma-memory.json");
    EXPECT_EQ(answer("tiloma_memory_delete", R"({"id":"unknown"})"), "null");
    EXPECT_EQ(home.cloud.read("tiloma-memory.json"), before);
    // One event per delete command: local, pushed, the tombstone again, and the unknown id.
    EXPECT_EQ(changes(), 4u);
}

TEST_F(MemoryCommands, AFailedSaveIsTheAnswerAndTheChangeStaysInMemory) {
    home.seed({term_item("the", "approved", {"teh"})});
    // The file has to go first, because create_directory fails on a path that is already a regular
    // file. A folder under that name then makes the save fail even for root, which a read-only
    // permission would not.
    fs::remove(home.cloud.file("tiloma-memory.json"));
    fs::create_directory(home.cloud.file("tiloma-memory.json"));  // a folder where the file goes

    const std::string failed = answer("tiloma_memory_add", R"({"kind":"term","text":"Kafka"})");
    EXPECT_TRUE(failed.starts_with("error: ")) << failed;
    EXPECT_EQ(answer("tiloma_memory_update", R"({"id":"id-the-approved","patch":{"status":"rejected"}})").substr(0, 7),
              "error: ");
    // The delete still finds the item: the failed update before it changed its status but kept it
    // in memory.
    EXPECT_EQ(answer("tiloma_memory_delete", R"({"id":"id-the-approved"})").substr(0, 7), "error: ");
    EXPECT_TRUE(app.events.events().empty());  // nothing mirrored, nothing sent
    EXPECT_TRUE(entries().empty());

    // The list is answered from memory, so it shows the results of commands whose saves failed.
    auto items = json::from_text<std::vector<tm::MemoryItem>>(answer("tiloma_memory_list", "{}"));
    ASSERT_TRUE(items.ok());
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].text, "Kafka");  // the rejected term was removed after it

    fs::remove(home.cloud.file("tiloma-memory.json"));
    answer("tiloma_memory_add", R"({"kind":"memo","text":"next"})");
    // A save writes the whole store, so the first one that works also brings in "Kafka" from the
    // failed add.
    EXPECT_EQ(home.saved_items().size(), 2u);
}

TEST_F(MemoryCommands, LearnCommandsAnswerTheStatusWithTheFrontmostApplication) {
    test_support::FakeDesktopInput desktop;
    desktop.active_pid = 4242;
    desktop.app_ids = {{4242, "org.editor"}};
    // The module keeps using this pointer, so it is cleared below, before the local desktop goes
    // out of scope.
    commands::tiloma::use_desktop(&desktop);

    struct Case {
        const char* command;
        const char* payload;
        bool auto_approve;
        const char* answer;
    };
    // The rows build on each other. tiloma_learn_term answers the item's status, or null when
    // nothing is learned; tiloma_learn answers whether the term is approved. "ab" to "a" is turned
    // down even with approval on. "teh" and "hte" leave "the" pending, "thee" approves it because
    // the setting is on, and "tje" finds it approved and does not set it back although the setting
    // is off.
    const Case cases[] = {
        {"tiloma_learn_term", R"({"wrong":"ab","right":"a"})", true, "null"},
        {"tiloma_learn", R"({"wrong":"ab","right":"a"})", true, "false"},
        {"tiloma_learn_term", R"({"wrong":"teh","right":"the"})", false, R"("pending")"},
        {"tiloma_learn", R"({"wrong":"hte","right":"the"})", false, "false"},
        {"tiloma_learn", R"({"wrong":"thee","right":"the"})", true, "true"},
        {"tiloma_learn_term", R"({"wrong":"tje","right":"the"})", false, R"("approved")"},
        {"tiloma_learn", R"({"wrong":"teh"})", false,
         "error: invalid args `right` for command `tiloma_learn`: command tiloma_learn missing required key right"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // Set before each command, so a row shows the setting's effect at the time of learning.
        home.set_auto_approve(c.auto_approve);
        EXPECT_EQ(answer(c.command, c.payload), c.answer);
    }
    commands::tiloma::use_desktop(nullptr);

    const auto items = home.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].source_app, "org.editor");
    EXPECT_EQ(items[0].aliases, (std::vector<std::string>{"teh", "hte", "thee", "tje"}));
    // Approval brings in the spellings learned while the term was pending, not just the one that
    // triggered it.
    EXPECT_EQ(entries(), (std::vector<DictionaryEntry>{{"the", {"teh", "hte", "thee", "tje"}}}));

    // No frontmost application: no source.
    EXPECT_EQ(answer("tiloma_learn_term", R"({"wrong":"kafak","right":"Kafka"})"), R"("pending")");
    // A new term makes a second item. It is pending because the last row above left automatic
    // approval off.
    EXPECT_EQ(home.items().at(1).source_app, std::nullopt);
}

}  // namespace
