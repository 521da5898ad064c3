// Learned terms, the dictionary mirror, hint words and candidate ranking,
// on the memory store and the shared settings of a temporary home.
#include "memory/terms.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/memory_home.h"
#include "support/recording_sink.h"
#include "support/spdlog_capture.h"

namespace {

namespace fs = std::filesystem;
namespace tm = commands::tiloma_memory;
using dictionary::config::DictionaryEntry;
using dictionary::config::UserDictionary;
using test_support::repeat;
using test_support::term_item;
using Words = std::vector<std::string>;

// Members are built in the order they are declared, so the temporary home exists before the
// services and the sink and outlives both when a test ends. Googletest makes a new fixture for
// each test, so each one starts with its own home, services and event sink.
class LearnedTerms : public ::testing::Test {
protected:
    // Three outcomes are possible: an error, an empty value for a pair that was ignored, or the
    // status the term ended up with. Passing no app leaves the source app of a new term empty.
    utils::Result<std::optional<std::string>> learn(std::string_view wrong, std::string_view right,
                                                    std::optional<std::string> app = std::nullopt) {
        return tm::learn_term(services, events, wrong, right, std::move(app));
    }

    // Returns a copy taken while the lock is held. The temporary guard lives until the end of the
    // full expression, so callers compare the copy with the lock already released.
    UserDictionary dictionary() { return (**services.settings->lock()).user_dictionary; }
    // Changes only the settings in memory and does not write config.json, so a dictionary found on
    // disk afterwards was put there by the call under test.
    void set_dictionary(UserDictionary dictionary) { (**services.settings->lock()).user_dictionary = std::move(dictionary); }

    std::size_t count(std::string_view name) const { return events.named(name).size(); }

    test_support::MemoryHome home;
    config::AppServices services;
    test_support::RecordingSink events;
};

// Ignoring a pair is not a failure: the result is ok and holds no status. It also has to happen
// before anything is stored, because the store file must not even be created.
TEST_F(LearnedTerms, IgnoredPairsChangeNothing) {
    struct Case {
        std::string wrong;
        std::string right;
    };
    const Case cases[] = {
        {"ab", "a"},                     // right too short
        {"  x  ", "xyz"},                // wrong one character once trimmed
        {"字", "汉字"},                   // one code point, three bytes
        {" same ", "same\t"},            // equal once trimmed
        {"ab", repeat("字", 41)},        // right over 40 characters
        {"", ""},
    };
    // Captures from before the first call, so the check for no lines also covers the debug line
    // that would carry the texts.
    test_support::CapturedLogger log("commands::tiloma_memory");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wrong + " -> " + c.right);
        auto learned = learn(c.wrong, c.right);
        ASSERT_TRUE(learned.ok()) << learned.error();
        EXPECT_EQ(*learned, std::nullopt);
    }
    EXPECT_TRUE(home.items().empty());
    EXPECT_FALSE(fs::exists(home.cloud.file("tiloma-memory.json")));
    EXPECT_TRUE(events.events().empty());
    EXPECT_TRUE(log.lines().empty());

    // Exactly 40 characters on the right; the wrong side has no upper limit.
    auto learned = learn(repeat("w", 100), repeat("字", 40));
    // The right side is 40 characters but 120 bytes, as this character takes three bytes in UTF-8.
    // A limit counted in bytes would have ignored the pair.
    ASSERT_TRUE(learned.ok());
    EXPECT_EQ(*learned, "pending");
    ASSERT_EQ(home.items().size(), 1u);
    EXPECT_EQ(home.items()[0].aliases, Words{repeat("w", 100)});
}

TEST_F(LearnedTerms, RepeatedLearnsExtendOneTermByExactText) {
    // The wrong side is stored trimmed, so the second learn finds "teh" already among the aliases:
    // it adds a hit but no second alias, and the app it names is dropped.
    ASSERT_EQ(*learn(" teh ", "the", "org.editor"), "pending");
    const tm::MemoryItem first = home.items().at(0);
    ASSERT_EQ(*learn("teh", "the", "org.other"), "pending");
    {
        const tm::MemoryItem item = home.items().at(0);
        EXPECT_EQ(item.aliases, Words{"teh"});
        EXPECT_EQ(item.hits, 2u);
        EXPECT_EQ(item.note, "teh → the");
    }
    ASSERT_EQ(*learn("hte", "the"), "pending");
    ASSERT_EQ(*learn("teh", "The"), "pending");  // another text: another item

    // Three of the four learns went to "the", which gives it three hits and two aliases in the
    // order they were first heard. "The" differs only in case and still gets an item of its own.
    const auto items = home.items();
    ASSERT_EQ(items.size(), 2u);
    const tm::MemoryItem& the = items[0];
    EXPECT_EQ(the.id, first.id);
    EXPECT_EQ(the.id.size(), 36u);
    EXPECT_EQ(the.kind, "term");
    EXPECT_EQ(the.text, "the");
    EXPECT_EQ(the.aliases, (Words{"teh", "hte"}));
    EXPECT_EQ(the.hits, 3u);
    EXPECT_EQ(the.note, "teh / hte → the");
    EXPECT_EQ(the.source_app, "org.editor");  // set at creation only
    EXPECT_EQ(the.created_at, first.created_at);
    // Not strictly greater, because two learns in quick succession can read the same clock value.
    EXPECT_GE(the.updated_at, first.updated_at);
    EXPECT_FALSE(the.synced);
    EXPECT_EQ(items[1].text, "The");
    EXPECT_EQ(items[1].source_app, std::nullopt);
    // The file must match the store in memory after the last learn, and each of the four learns
    // sent one change event, including the one that only raised the hits.
    EXPECT_EQ(home.saved_items(), items);
    EXPECT_EQ(count(tm::kMemoryChanged), 4u);
    EXPECT_EQ(count(tm::kConfigUpdated), 0u);  // pending terms are not mirrored
    EXPECT_FALSE(fs::exists(home.config_json()));
}

TEST_F(LearnedTerms, ADeletedTermIsNotRevived) {
    // The deleted item is otherwise a perfect match: same text, same alias, approved. Marking it
    // synced makes the comparison below notice if a learn so much as resets that flag.
    tm::MemoryItem tombstone = term_item("the", "approved", {"teh"}, true);
    tombstone.synced = true;
    home.seed({tombstone});
    // The new item starts from scratch with one hit and a pending status; nothing is inherited
    // from the approval of the deleted one.
    ASSERT_EQ(*learn("teh", "the"), "pending");
    const auto items = home.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], tombstone);
    EXPECT_EQ(items[1].hits, 1u);
    EXPECT_NE(items[1].id, tombstone.id);
}

TEST_F(LearnedTerms, AutoApprovalApprovesAndMirrorsAndNeverTakesItBack) {
    ASSERT_EQ(*learn("teh", "the"), "pending");
    EXPECT_EQ(dictionary(), UserDictionary{});

    home.set_auto_approve(true);
    // The setting is read at each learn, so an item that was pending is approved by its next
    // learn. The entry then gets all aliases gathered so far, including "teh" from the time before
    // approval.
    ASSERT_EQ(*learn("hte", "the"), "approved");
    EXPECT_EQ(dictionary().entries, (std::vector<DictionaryEntry>{{"the", {"teh", "hte"}}}));
    EXPECT_TRUE(dictionary().enabled);
    EXPECT_EQ(dictionary().raw_text, "the (teh, hte)");
    EXPECT_EQ(home.stored_dictionary(), dictionary());
    // The config file must be readable and writable by its owner only.
    EXPECT_EQ(home.config_mode(), 0600u);
    EXPECT_EQ(count(tm::kConfigUpdated), 1u);

    // Turning the setting off affects only terms that are not approved yet. "the" keeps its
    // status, and its new alias "thee" still reaches both the dictionary in memory and the one on
    // disk.
    home.set_auto_approve(false);
    ASSERT_EQ(*learn("thee", "the"), "approved");
    EXPECT_EQ(home.items().at(0).status, "approved");
    EXPECT_EQ(dictionary().entries, (std::vector<DictionaryEntry>{{"the", {"teh", "hte", "thee"}}}));
    EXPECT_EQ(home.stored_dictionary(), dictionary());
    EXPECT_EQ(count(tm::kConfigUpdated), 2u);

    // A new term with approval off stays out of the dictionary.
    ASSERT_EQ(*learn("kafak", "Kafka"), "pending");
    EXPECT_EQ(dictionary().entries.size(), 1u);
}

// The info line gives only the status, so the user's words stay out of logs kept at that level.
// The debug line quotes both texts and escapes the quote inside the wrong one, which keeps the end
// of each text clear.
TEST_F(LearnedTerms, TheTextsAreLoggedAtDebugLevelOnly) {
    test_support::CapturedLogger log("commands::tiloma_memory");
    ASSERT_EQ(*learn("te\"h", "the"), "pending");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], test_support::LoggedLine(spdlog::level::info, "[tiloma] term learned (pending)"));
    EXPECT_EQ(lines[1], test_support::LoggedLine(spdlog::level::debug, R"([tiloma] term "te\"h" → "the" (pending))"));
}

TEST_F(LearnedTerms, AFailedMirrorIsTheErrorAfterTheTermIsSaved) {
    home.set_auto_approve(true);
    // A folder of that name cannot be replaced by a file, so saving the settings fails while the
    // memory store, a separate file, can still be written.
    fs::create_directories(home.config_json());  // a folder where config.json goes

    auto learned = learn("teh", "the");
    ASSERT_FALSE(learned.ok());
    EXPECT_TRUE(learned.error().starts_with("Failed to write config: ")) << learned.error();
    // The steps run in a fixed order: the item is saved, the dictionary in memory is changed, then
    // config.json is written. A failure in the last step undoes neither of the first two, but no
    // event is sent, not even the one for the changed item.
    EXPECT_EQ(home.saved_items().size(), 1u);
    EXPECT_EQ(home.saved_items()[0].status, "approved");
    EXPECT_EQ(dictionary().entries, (std::vector<DictionaryEntry>{{"the", {"teh"}}}));  // kept in memory
    EXPECT_TRUE(events.events().empty());
}

TEST_F(LearnedTerms, AddingMirrorsIntoTheFirstEntryAndRebuildsTheRawText) {
    // Two entries share the word "Kafka" to show that only the first receives aliases. The
    // dictionary starts disabled and its raw text has a line that belongs to no entry.
    set_dictionary({.enabled = false,
                    .entries = {{"Kafka", {"卡夫卡"}}, {"Rust", {}}, {"Kafka", {"second"}}},
                    .threshold = 0.5f,
                    .raw_text = "Kafka (卡夫卡)\nsome line the user typed\nRust"});

    ASSERT_TRUE(tm::add_term_to_dictionary(services, events, "Kafka", {"kafka", "k", "卡夫卡", "Kafka", "卡夫"}).ok());
    ASSERT_TRUE(tm::add_term_to_dictionary(services, events, "Go", {"x"}).ok());

    // Of the five aliases, "k" is dropped as a single character and "卡夫卡" as already present,
    // while "Kafka" is kept although it equals the word. "Go" loses its only alias "x" and is
    // still added. Adding switches the dictionary on, and the raw text is written anew from the
    // entries, so the user's free line is gone.
    const UserDictionary expected{
        .enabled = true,
        .entries = {{"Kafka", {"卡夫卡", "kafka", "Kafka", "卡夫"}}, {"Rust", {}}, {"Kafka", {"second"}}, {"Go", {}}},
        .threshold = 0.5f,
        .raw_text = "Kafka (卡夫卡, kafka, Kafka, 卡夫)\nRust\nKafka (second)\nGo"};
    EXPECT_EQ(dictionary(), expected);
    EXPECT_EQ(home.stored_dictionary(), expected);
    EXPECT_EQ(home.config_mode(), 0600u);
    EXPECT_EQ(count(tm::kConfigUpdated), 2u);
}

TEST_F(LearnedTerms, MirroringAChangeOfAnItem) {
    // "tha" is the user's own alias of the entry the term "the" mirrors into.
    const UserDictionary start{.enabled = false,
                               .entries = {{"the", {"tha", "teh"}}, {"other", {}}},
                               .threshold = 0.13f,
                               .raw_text = "typed by the user"};
    const tm::MemoryItem the = term_item("the", "approved", {"teh"});
    tm::MemoryItem memo = the;
    memo.kind = "memo";
    struct Case {
        const char* name;
        tm::MemoryItem before;
        tm::MemoryItem after;
        // When empty, the dictionary must equal its starting value and no config file may exist,
        // so a needless write fails the case too.
        std::optional<UserDictionary> changed;  // none: left alone
        std::size_t updates;
    };
    // A change of text is a removal followed by an addition, each with its own save, hence two
    // updates. Removal takes out only the aliases of the item before the change, so "tha"
    // survives, the entry stays even with no alias left, and the enabled flag is not touched; only
    // an addition sets it. A new alias on a term approved before and after with the same text is
    // not mirrored here.
    const Case cases[] = {
        {"aliases only", the, term_item("the", "approved", {"teh", "hte"}), std::nullopt, 0},
        {"text changed", the, term_item("thy", "approved", {"thi", "x"}),
         UserDictionary{true, {{"the", {"tha"}}, {"other", {}}, {"thy", {"thi"}}}, 0.13f, "the (tha)\nother\nthy (thi)"},
         2},
        {"rejected", the, term_item("the", "rejected", {"teh"}),
         UserDictionary{false, {{"the", {"tha"}}, {"other", {}}}, 0.13f, "the (tha)\nother"}, 1},
        {"deleted, every alias gone", term_item("the", "approved", {"tha", "teh"}),
         term_item("the", "approved", {"tha", "teh"}, true),
         UserDictionary{false, {{"the", {}}, {"other", {}}}, 0.13f, "the\nother"}, 1},
        {"approved now", term_item("other", "pending", {"othr"}), term_item("other", "approved", {"othr"}),
         UserDictionary{true, {{"the", {"tha", "teh"}}, {"other", {"othr"}}}, 0.13f, "the (tha, teh)\nother (othr)"}, 1},
        {"neither", memo, term_item("the", "pending", {"teh"}), std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_dictionary(start);
        // Without this, the file written by the previous case would be taken for a write by this
        // one.
        fs::remove(home.config_json());
        events.clear();

        tm::sync_term_dictionary(services, events, c.before, c.after);

        EXPECT_EQ(dictionary(), c.changed.value_or(start));
        EXPECT_EQ(home.stored_dictionary(), c.changed);
        EXPECT_EQ(count(tm::kConfigUpdated), c.updates);
    }
}

TEST_F(LearnedTerms, AFailedRemovalIsLoggedAndSkipsTheAddition) {
    set_dictionary({.enabled = false, .entries = {{"the", {"teh"}}}, .threshold = 0.13f, .raw_text = std::nullopt});
    fs::create_directories(home.config_json());
    test_support::CapturedLogger log("commands::tiloma_memory");

    // The text changes, so "teh" has to be removed before "thy" is added. The removal reaches
    // memory, its save fails, and the addition is never tried; the error appears as one warning in
    // the log.
    tm::sync_term_dictionary(services, events, term_item("the", "approved", {"teh"}),
                             term_item("thy", "approved", {"thi"}));

    EXPECT_EQ(dictionary().entries, (std::vector<DictionaryEntry>{{"the", {}}}));  // no entry for "thy"
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, spdlog::level::warn);
    EXPECT_TRUE(log.lines()[0].second.starts_with("[tiloma] dictionary sync failed: Failed to write config: "))
        << log.lines()[0].second;
    EXPECT_TRUE(events.events().empty());
}

// The limit of 200 applies to dictionary words only and is checked after one has been added.
// Approved terms always go in, so 250 terms give 250 words plus "dict0", and "dict1" is left out.
// Pending and deleted terms do not count, and aliases never become words of their own.
TEST_F(LearnedTerms, HintWordsAreTheTermsThenDictionaryWordsUpTo200) {
    std::vector<tm::MemoryItem> terms;
    for (int i = 0; i < 250; ++i) terms.push_back(term_item("term" + std::to_string(i), "approved", {"alias"}));
    terms.push_back(term_item("pending", "pending"));
    terms.push_back(term_item("gone", "approved", {}, true));
    home.seed(terms);
    set_dictionary({.enabled = false,
                    .entries = {{"dict0", {"a0"}}, {"dict1", {}}},
                    .threshold = 0.13f,
                    .raw_text = std::nullopt});

    tm::HintWords hints = tm::hint_words(services);
    ASSERT_EQ(hints.terms.size(), 250u);
    EXPECT_EQ(hints.terms[7], (tm::ApprovedTerm{"term7", {"alias"}}));
    ASSERT_EQ(hints.words.size(), 251u);  // one dictionary word before the limit is seen
    EXPECT_EQ(hints.words[0], "term0");
    EXPECT_EQ(hints.words[250], "dict0");

    // Three terms and 300 distinct entries, one of them a term's word.
    home.seed({term_item("t0", "approved"), term_item("t1", "approved", {"x"}), term_item("t2", "approved")});
    UserDictionary many;
    many.entries.push_back({"t1", {}});
    for (int i = 0; i < 300; ++i) many.entries.push_back({"w" + std::to_string(i), {"alias"}});
    set_dictionary(many);

    hints = tm::hint_words(services);
    // The three terms come first, "t1" from the dictionary is skipped as a repeat, and 197 further
    // entries, "w0" to "w196", fill the list to exactly 200.
    ASSERT_EQ(hints.words.size(), 200u);
    EXPECT_EQ((Words{hints.words.begin(), hints.words.begin() + 4}), (Words{"t0", "t1", "t2", "w0"}));
    EXPECT_EQ(hints.words.back(), "w196");
    EXPECT_EQ(hints.terms.size(), 3u);
}

TEST_F(LearnedTerms, RankingPutsTermsForTheSelectionFirstAndKnownWordsBeforeTheRest) {
    const std::vector<tm::MemoryItem> the = {term_item("the", "approved", {"teh"})};
    // Four items have the alias "teh", but only "the" and "then" are both approved and not
    // deleted. The other two must never turn up in a result.
    const std::vector<tm::MemoryItem> several = {
        term_item("the", "approved", {"teh"}), term_item("then", "approved", {"teh"}),
        term_item("tea", "approved", {"tae"}), term_item("pend", "pending", {"teh"}),
        term_item("gone", "approved", {"teh"}, true)};
    struct Case {
        const char* name;
        std::vector<tm::MemoryItem> store;
        Words candidates;
        const char* selected;
        bool respoken;
        Words words;
        Words ranked;
    };
    // A term whose alias equals the trimmed selection is put in front even when it was not a
    // candidate, the latest in the store first. When re-speaking, the first candidate keeps its
    // place and no term is inserted, so "then" is missing there. Known words are approved terms
    // and the words passed in; they keep their order among themselves, as in "word", "tea", "the"
    // before "zip". Only neighbouring repeats are merged, so a later "a" remains.
    const Case cases[] = {
        {"a term for the selection", the, {"tea", "ten"}, " teh ", false, {}, {"the", "tea", "ten"}},
        {"the latest matching term first", several, {"tea", "ten"}, "teh", false, {}, {"then", "the", "tea", "ten"}},
        {"known words before the rest", several, {"zip", "word", "tea", "the"}, "xyz", false, {"word"},
         {"word", "tea", "the", "zip"}},
        {"re-speak keeps its head", several, {"zzz", "ten", "tea", "the"}, "teh", true, {}, {"zzz", "tea", "the", "ten"}},
        {"re-speak without candidates", several, {}, "teh", true, {}, {}},
        {"equal neighbours merged", {}, {"a", "a", "b", "b", "a"}, "q", false, {}, {"a", "b", "a"}},
        {"at most six", {}, {"1", "2", "3", "4", "5", "6", "7"}, "q", false, {}, {"1", "2", "3", "4", "5", "6"}},
        {"a term spelt as the selection moves up", {term_item("tea", "approved"), term_item("teh", "approved", {"teh"})},
         {"tea", "teh"}, "teh", false, {}, {"teh", "tea"}},
        {"case counts", the, {"The"}, "TEH", false, {}, {"The"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        home.seed(c.store);
        EXPECT_EQ(tm::rank_with_lexicon(c.candidates, c.selected, c.respoken, c.words), c.ranked);
    }
}

}  // namespace
