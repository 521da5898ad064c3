// The pick rows of the command table; the module itself is tested in
// tests/src/inplace.
#include <gtest/gtest.h>

#include "inplace/inplace.h"
#include "src/correction_events/event_log.h"
#include "src/dispatcher/harness.h"

namespace {

class PickCommands : public ::testing::Test {
protected:
    PickCommands() { commands::tiloma_inplace::detail::reset(); }
    ~PickCommands() override { commands::tiloma_inplace::detail::reset(); }

    test_support::EventLog log;
    test_support::DispatchHarness app;
};

TEST_F(PickCommands, CloseAndGetWithoutAPick) {
    EXPECT_EQ(app.answer_text("tiloma_get_pick"), "null");
    EXPECT_EQ(app.answer_text("tiloma_pick_close"), "null");
    EXPECT_TRUE(log.lines().empty()) << "no selection waits for a fix";
}

TEST_F(PickCommands, ApplyReadsItsArgumentsAndLogs) {
    EXPECT_EQ(app.answer_text("tiloma_pick_apply", R"({"original":"ab"})"),
              "error: invalid args `value` for command `tiloma_pick_apply`: command tiloma_pick_apply missing required key value");
    // A deletion needs no paste: one Backspace (no desktop here), and "delete".
    EXPECT_EQ(app.answer_text("tiloma_pick_apply", R"({"original":"ab","value":"","rank":null,"latencyMs":12})"), "null");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(R"("kind":"delete")"), std::string::npos);
    EXPECT_NE(log.lines()[0].find(R"("latencyMs":12)"), std::string::npos);
    // Without a desktop nothing can be pasted.
    EXPECT_EQ(app.answer_text("tiloma_pick_apply", R"({"original":"ab","value":"cd"})"), "error: ACCESSIBILITY_DENIED");
}

}  // namespace
