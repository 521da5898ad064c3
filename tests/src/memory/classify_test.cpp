// Memory notes proposed from dictations by the global language model, with
// a fake chat server as the model and the memory store of a temporary home.
#include "memory/classify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "memory/model_call.h"
#include "support/fake_global_model.h"
#include "support/memory_home.h"
#include "support/sha256.h"
#include "support/recording_sink.h"
#include "support/spdlog_capture.h"
#include "utils/text.h"

namespace {

namespace tm = commands::tiloma_memory;
using namespace std::chrono_literals;
using test_support::repeat;

// Pins the prompt byte for byte through its hash, so any edit to it must update these values. The
// other checks tell what kind of change happened: size counts bytes, char_count counts characters,
// and nine newlines with none at the end mean ten lines.
TEST(ClassificationPrompt, IsTheTextAsSent) {
    const std::string_view prompt = tm::kClassificationPrompt;
    EXPECT_EQ(prompt.size(), 736u);
    EXPECT_EQ(utils::char_count(prompt), 308u);
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 9);
    EXPECT_FALSE(prompt.ends_with('\n'));
    EXPECT_EQ(test_support::sha256_hex(prompt), "87c7ee89e052385ff23360ef14b8b036abce6478ede6034ca2c1baecd31150bf");
}

TEST(ParseClassification, Table) {
    struct Case {
        const char* reply;
        // Empty covers both a model that declines, as with "none", and a reply that cannot be
        // used; callers cannot tell them apart here.
        std::optional<tm::Classification> parsed;
    };
    const Case cases[] = {
        {R"(好的，这是结果：{"kind":" Todo ","text":"  明天给张伟打电话  "})", tm::Classification{"todo", "明天给张伟打电话"}},
        {"```json\n{\"kind\":\"MEETING\",\"text\":\"周会：上线推迟\"}\n```", tm::Classification{"meeting", "周会：上线推迟"}},
        {R"(  {"kind":"idea","text":"x","extra":[1]}  )", tm::Classification{"idea", "x"}},
        {R"({"kind":"none"})", std::nullopt},
        {R"({"kind":"term","text":"张伟"})", std::nullopt},
        {R"({"kind":"memo","text":" \u3000 "})", std::nullopt},
        {R"({"kind":"memo","text":"a"} {"kind":"idea","text":"b"})", std::nullopt},
        {R"({"kind":1,"text":"a"})", std::nullopt},
        {R"({"kind":"memo"})", std::nullopt},
        {R"({"kind":"memo","text":null})", std::nullopt},
        {"memo", std::nullopt},
        {"} {", std::nullopt},
        {R"(["memo"])", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tm::parse_classification(c.reply), c.parsed) << c.reply;
}

class MemoryClassification : public ::testing::Test {
protected:
    // The wait limits are global and outlive a test, so the defaults are put back even when a test
    // fails halfway.
    ~MemoryClassification() override { tm::detail::set_wait_limits({}); }

    // Starts a classification and waits for its task to end.
    void classify(std::string text, std::optional<std::string> app = "org.editor") {
        // The pool is local, and its end is where the waiting happens. Checks after classify()
        // therefore need no further synchronisation.
        platform::TaskPool tasks;
        tm::classify_in_background(services, events, tasks, std::move(text), std::move(app));
    }

    test_support::MemoryHome home;
    // Declared before the model, which refers to it, so it is constructed earlier and destroyed
    // later.
    config::AppServices services;
    test_support::RecordingSink events;
    test_support::FakeGlobalModel model{services};
    test_support::CapturedLogger log{"commands::tiloma_memory"};
};

TEST_F(MemoryClassification, AKeptTextBecomesAPendingItem) {
    model.answer(R"(好的，这是结果：{"kind":" Todo ","text":"  明天给张伟打电话  "})");
    classify(" 明天给张伟打个电话 ");

    const auto chats = model.chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].system, tm::kClassificationPrompt);
    // The dictation goes out with its outer blanks, between the content tags on lines of their
    // own.
    EXPECT_EQ(chats[0].user, "<content>\n 明天给张伟打个电话 \n</content>");
    // The setting is a float widened to double, about 0.1000000015, so comparing with the double
    // 0.1 would fail.
    EXPECT_EQ(chats[0].temperature, static_cast<double>(0.1f));

    const auto items = home.saved_items();
    ASSERT_EQ(items.size(), 1u);
    const tm::MemoryItem& item = items[0];
    EXPECT_EQ(item.id.size(), 36u);
    EXPECT_EQ(item.kind, "todo");
    EXPECT_EQ(item.text, "明天给张伟打电话");
    // The note keeps the dictation as spoken, blanks included, while text holds the model's
    // trimmed version.
    EXPECT_EQ(item.note, " 明天给张伟打个电话 ");
    EXPECT_EQ(item.source_app, "org.editor");
    EXPECT_EQ(item.status, "pending");
    EXPECT_GT(item.created_at, 0u);
    EXPECT_EQ(item.created_at, item.updated_at);
    EXPECT_TRUE(item.aliases.empty());
    EXPECT_EQ(item.hits, 0u);
    EXPECT_FALSE(item.deleted || item.synced);
    EXPECT_EQ(events.named(tm::kMemoryChanged).size(), 1u);
    // The log line names the kind only, not what was dictated.
    EXPECT_EQ(log.lines(), (std::vector<test_support::LoggedLine>{
                               {spdlog::level::info, "[tiloma] proposed memory item (todo)"}}));
}

TEST_F(MemoryClassification, NoRequestUnlessTheFeatureTheModelAndTheTextQualify) {
    // This answer would be accepted, so a request sent by mistake would also show up as an item,
    // an event and a log line.
    model.answer(R"({"kind":"memo","text":"x"})");
    struct Case {
        const char* name;
        std::string text;
        bool classify_memory;
        bool enabled;
        const char* provider;
    };
    // Each row breaks one condition and meets the others. "  1234567\t" is ten characters long but
    // only seven once trimmed, one short of the minimum.
    const Case cases[] = {
        {"seven characters", "  1234567\t", true, true, "openai"},
        {"classifyMemory off", "an ordinary dictation", false, true, "openai"},
        {"global model off", "an ordinary dictation", true, false, "openai"},
        {"no global model", "an ordinary dictation", true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = commands::tiloma_settings::get();
        settings.classify_memory = c.classify_memory;
        ASSERT_TRUE(commands::tiloma_settings::save(settings).ok());
        {
            // The block releases the settings lock before the classification starts, which leaves
            // the lock free for the task.
            auto shared = services.settings->lock();
            (**shared).global_model_config.llm.enabled = c.enabled;
            (**shared).global_model_config.llm.provider_id = c.provider;
        }
        classify(c.text);
        EXPECT_TRUE(model.chats().empty());
    }
    EXPECT_TRUE(model.chats().empty());
    EXPECT_TRUE(home.items().empty());
    EXPECT_TRUE(events.events().empty());
    EXPECT_TRUE(log.lines().empty());
}

// Length is measured on the trimmed text, so eight characters between blanks qualify. The same
// dictation twice gives two requests and two items with different ids; nothing is merged.
TEST_F(MemoryClassification, EightCharactersAreEnoughAndEachDeliveryIsClassified) {
    model.answer(R"({"kind":"memo","text":"12345678"})");
    classify(" 12345678 ", std::nullopt);
    classify(" 12345678 ", std::nullopt);

    const auto chats = model.chats();
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].user, "<content>\n 12345678 \n</content>");  // sent untrimmed
    const auto items = home.saved_items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(items[0].id, items[1].id);
    for (const tm::MemoryItem& item : items) {
        EXPECT_EQ(item.source_app, std::nullopt);  // the receiving process was unknown
        EXPECT_EQ(item.status, "pending");
        EXPECT_FALSE(item.synced);
    }
}

TEST_F(MemoryClassification, ALongDictationKeepsItsFirst2000CharactersAsTheNote) {
    const std::string classified = repeat("记", 120);
    model.answer(R"({"kind":"idea","text":")" + classified + R"("})");
    // 2999 characters and a different last one make 3000. The note is cut at 2000 characters, not
    // bytes: each takes three bytes in UTF-8, so 6000 bytes are kept.
    classify(repeat("字", 2999) + "尾");

    const auto items = home.saved_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].note, repeat("字", 2000));
    EXPECT_EQ(items[0].text, classified);  // the prompt's 80-character bound is not enforced
}

TEST_F(MemoryClassification, AnAnswerAfterTheLimitWritesNothing) {
    // The hook receives the real limit, checks that it is 30 seconds, and returns 50 ms so that
    // the test need not wait that long.
    tm::detail::set_wait_limits([](std::chrono::seconds limit) {
        EXPECT_EQ(limit, 30s);
        return std::chrono::milliseconds(50);
    });
    model.answer(R"({"kind":"memo","text":"late"})");
    model.hold();
    // Returns while the model is still held back, which shows that the limit ends the task and not
    // the answer.
    classify("an ordinary dictation");
    model.release();

    EXPECT_TRUE(home.items().empty());
    EXPECT_TRUE(events.events().empty());
    // Running out of time is silent, unlike the failures below, which log a warning.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MemoryClassification, FailuresAreOneWarningAndNoItem) {
    struct Case {
        test_support::HttpResponse response;
        const char* warning;
    };
    // The first row is an HTTP error whose body appears in the warning. The second is a
    // well-formed reply whose content was cut off for length, leaving an unfinished object; only
    // the start of its warning is compared.
    const Case cases[] = {
        {{.status = 500, .reason = "Internal Server Error", .body = "down"}, "[tiloma] classify failed: API 错误: down"},
        {{.headers = {{"Content-Type", "application/json"}},
          .body = R"({"choices":[{"message":{"content":"{\"kind\":\"memo\""},"finish_reason":"length"}]})"},
         "[tiloma] classify failed: "},
    };
    for (const Case& c : cases) {
        // A capture for each row, so the count of one line applies to that failure alone.
        test_support::CapturedLogger failures("commands::tiloma_memory");
        model.respond(c.response);
        classify("an ordinary dictation");
        const auto lines = failures.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, spdlog::level::warn);
        EXPECT_TRUE(lines[0].second.starts_with(c.warning)) << lines[0].second;
    }
    EXPECT_TRUE(home.items().empty());
    EXPECT_TRUE(events.events().empty());
}

}  // namespace
