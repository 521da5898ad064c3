/*
 * Drives the commands that the page calls: logging an event, saving a recorded clip and asking for
 * replacement candidates. The first fixture pairs an event log with a runtime folder of its own,
 * so tests can look at the written lines and files. The second joins a memory home to a fake
 * global model, which plays scripted replies and keeps the chats it was sent. Both go through the
 * dispatcher, so argument errors are checked in their final wording.
 */
#include "commands/tiloma.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "memory/model_call.h"
#include "src/correction_events/event_log.h"
#include "src/dispatcher/harness.h"
#include "support/fake_global_model.h"
#include "support/memory_home.h"
#include "support/scoped_env.h"
#include "support/spdlog_capture.h"

namespace {

namespace fs = std::filesystem;

// runtime_ has to be declared before runtime_env_, which is initialised from it. The folder is
// removed in the constructor, against leftovers of an earlier run, and again in the destructor
// body, where the members are still alive.
class TilomaPageCommands : public ::testing::Test {
protected:
    TilomaPageCommands() { fs::remove_all(runtime_); }
    ~TilomaPageCommands() override { fs::remove_all(runtime_); }

    std::string log_event(const std::string& event) { return app.answer_text("tiloma_log", R"({"event":)" + event + "}"); }

    test_support::EventLog log;
    test_support::DispatchHarness app;
    fs::path runtime_ = fs::path(test_support::temp_dir()) / "runtime";
    test_support::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.c_str()};
};

TEST_F(TilomaPageCommands, PageLinesAreStampedWithKeysInByteOrder) {
    struct Case {
        const char* event;
        const char* line;
    };
    // Keys are written sorted whatever order they came in, and of a repeated key the last value
    // wins, so "fix" gives way to "fix-abandon". A time sent by the page is kept, otherwise the
    // log's own is added. An event that is not an object still gives a line, with the time alone.
    const Case cases[] = {
        {R"({"type":"cancel","reviewMs":1200})", R"({"reviewMs":1200,"ts":1700000000000,"type":"cancel"})"},
        {R"({"ts":5,"type":"fix"})", R"({"ts":5,"type":"fix"})"},
        {R"({"where":"inplace","type":"fix","type":"fix-abandon"})", R"({"ts":1700000000000,"type":"fix-abandon","where":"inplace"})"},
        {R"("open")", R"({"ts":1700000000000})"},
        {"null", R"({"ts":1700000000000})"},
        {"[1,2]", R"({"ts":1700000000000})"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(log_event(c.event), "null") << c.event;
        expected.emplace_back(c.line);
    }
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(TilomaPageCommands, LogMakesAMissingDataFolder) {
    fs::remove_all(log.home.folder());
    EXPECT_EQ(log_event(R"({"type":"open"})"), "null");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{R"({"ts":1700000000000,"type":"open"})"}));
}

TEST_F(TilomaPageCommands, LogWithoutArgumentIsRefused) {
    EXPECT_EQ(app.answer_text("tiloma_log"), "error: invalid args `event` for command `tiloma_log`: command tiloma_log missing required key event");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TilomaPageCommands, ClipsGoToThePrivateRuntimeFolder) {
    // An empty clip is not an error: it gives a file of zero bytes.
    const auto answer = app.call("tiloma_save_wav", R"({"data":[]})");
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(answer->is_string());
    const fs::path path = answer->as_string();
    EXPECT_EQ(path.parent_path(), runtime_ / "tiloma" / "respeak");
    EXPECT_TRUE(path.filename().string().starts_with("tiloma-respeak-"));
    EXPECT_EQ(fs::file_size(path), 0u);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode; what is left must be read and write for the
    // owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TilomaPageCommands, ClipBytesOutsideARangeWriteNothing) {
    // Each bad value follows a good one, so one wrong element must refuse the whole clip. The
    // missing folder below shows that this happens before anything is created.
    for (const char* bad : {"256", "-1", "1.5", "\"a\""}) {
        const std::string answer = app.answer_text("tiloma_save_wav", std::string(R"({"data":[1,)") + bad + "]}");
        EXPECT_TRUE(answer.starts_with("error: invalid args `data` for command `tiloma_save_wav`: ")) << answer;
    }
    EXPECT_FALSE(fs::exists(runtime_ / "tiloma" / "respeak"));
}

class TilomaCandidates : public ::testing::Test {
protected:
    // The limits outlive the fixture, so they are reset here for the tests that follow.
    ~TilomaCandidates() override { commands::tiloma_memory::detail::set_wait_limits({}); }

    std::string candidates(const std::string& request) {
        return app.answer_text("tiloma_candidates", R"({"request":)" + request + "}");
    }

    test_support::MemoryHome home;
    test_support::DispatchHarness app;
    // Built from app.services, so it must be declared after app.
    test_support::FakeGlobalModel model{app.services};
};

TEST_F(TilomaCandidates, AsksTheGlobalModelAndRanksByTheUsersTerms) {
    home.seed({test_support::term_item("张伟", "approved", {"张卫"})});
    (**app.services.settings->lock()).user_dictionary.entries = {{"Kafka", {"卡夫卡"}}};
    // The JSON array sits behind a line of prose and inside a code fence, and has to be found
    // there. "张卫" is the selection itself and is dropped; the user's terms "张伟" and "Kafka" then
    // move ahead of "章伟".
    model.answer("候选：\n```json\n[\"章伟\",\"张卫\",\"张伟\",\"Kafka\"]\n```");
    test_support::CapturedLogger log("commands::tiloma");

    EXPECT_EQ(candidates(R"({"before":"我和","selected":"张卫","after":"开会","raw":"我和张卫开会","respoken":null})"),
              R"(["张伟","Kafka","章伟"])");
    const auto chats = model.chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].system, commands::tiloma::kCandidatePrompt);
    // 0.2f widened to double is not the same number as the double 0.2, so the expected value takes
    // the same route.
    EXPECT_EQ(chats[0].temperature, static_cast<double>(0.2f));
    EXPECT_EQ(chats[0].user,
              "<content>\n全文：我和<sel>张卫</sel>开会\n\n原始识别：我和张卫开会\n\n用户词库：张伟、Kafka\n"
              "\n用户以前改过的错（错→对）：张卫→张伟\n\n</content>");
    // The selection goes to the debug log only.
    EXPECT_EQ(log.lines(), (std::vector<test_support::LoggedLine>{
                               {spdlog::level::info, "[tiloma] 3 candidates"},
                               {spdlog::level::debug, "[tiloma] 3 candidates for \"张卫\""}}));

    // The request as an array; a re-speak keeps the model's first candidate first.
    EXPECT_EQ(candidates(R"(["我和","张卫","开会","我和张卫开会"," 章伟 "])"), R"(["章伟","张伟","Kafka"])");
    // The re-spoken text was sent with blanks around it and reaches the prompt trimmed.
    EXPECT_TRUE(model.chats().back().user.ends_with("\n重说：章伟\n\n</content>"));
}

TEST_F(TilomaCandidates, Errors) {
    const std::string request = R"({"before":"","selected":"张卫","after":"","raw":""})";

    model.respond({.status = 500, .reason = "Internal Server Error", .body = "down"});
    EXPECT_EQ(candidates(request), "error: API 错误: down");

    // Checks the real limit of 20 seconds, then swaps in 50 milliseconds so that the time-out
    // comes quickly.
    commands::tiloma_memory::detail::set_wait_limits([](std::chrono::seconds limit) {
        EXPECT_EQ(limit, std::chrono::seconds(20));
        return std::chrono::milliseconds(50);
    });
    model.answer(R"(["张伟"])");
    // The reply is ready but withheld until release(), so the wait has to run out.
    model.hold();
    EXPECT_EQ(candidates(request), "error: 候选生成超时");
    model.release();

    (**app.services.settings->lock()).global_model_config.llm.provider_id.clear();
    EXPECT_EQ(candidates(request), "error: 全局 LLM 未配置");
    // The model is still unconfigured here, yet the missing field is what gets reported: arguments
    // are read first.
    EXPECT_EQ(candidates(R"({"before":"","selected":"张卫","after":""})"),
              "error: invalid args `request` for command `tiloma_candidates`: missing field `raw`");
}

}  // namespace
