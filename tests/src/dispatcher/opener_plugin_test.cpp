/*
 * Feeds the opener plugin raw JSON arguments and checks two things for each: the answer the caller
 * gets and the command line the recording runner was given. A table covers accepted schemes,
 * refused addresses and malformed arguments; a separate test makes the runner fail. No grants are
 * set and no window is passed, so the refusals seen here come from the plugin.
 */
#include "dispatcher/opener_plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/dispatcher/harness.h"

namespace {

// The plugin alone, without the grants in front of it: it checks the
// address itself and starts xdg-open (the recording runner) for good ones.
class OpenerPlugin : public ::testing::Test {
protected:
    void SetUp() override { app.plugins.add(std::string(dispatcher::kOpenerPlugin), dispatcher::opener_plugin(app.context)); }

    test_support::DispatchHarness app;
};

TEST_F(OpenerPlugin, OpensTheGrantedSchemesAndRefusesEveryOtherAddress) {
    struct Case {
        const char* args;
        const char* answer;
        const char* opened;  // the address xdg-open got; null: not started
    };
    // A null "with" counts as absent, while a named program is refused even for a good address.
    // The scheme matches in any case, and the address is passed on unchanged. The javascript row
    // needs the R"j( delimiter because its text contains )" and would end a plain raw string
    // early. In the last address \n is a JSON escape, so the expected answer holds a real line
    // break.
    const Case cases[] = {
        {R"({"url":"https://example.com/star?x=1"})", "null", "https://example.com/star?x=1"},
        {R"({"url":"http://127.0.0.1:9/","with":null})", "null", "http://127.0.0.1:9/"},
        {R"({"url":"mailto:a@example.com"})", "null", "mailto:a@example.com"},
        {R"({"url":"tel:+4912345"})", "null", "tel:+4912345"},
        {R"({"url":"HTTPS://EXAMPLE.COM/"})", "null", "HTTPS://EXAMPLE.COM/"},
        {R"({"url":"file:///etc/passwd"})", "error: Not allowed to open url file:///etc/passwd", nullptr},
        {R"j({"url":"javascript:alert(1)"})j", "error: Not allowed to open url javascript:alert(1)", nullptr},
        {R"({"url":"tiloma://auth"})", "error: Not allowed to open url tiloma://auth", nullptr},
        {R"({"url":"https:/x"})", "error: Not allowed to open url https:/x", nullptr},
        {R"({"url":"https://a.example/ b"})", "error: Not allowed to open url https://a.example/ b", nullptr},
        {R"({"url":"https://a.example/\nb"})", "error: Not allowed to open url https://a.example/\nb", nullptr},
        {R"({"url":"https://example.com/","with":"firefox"})",
         "error: plugin:opener|open_url: opening with a chosen program is not supported", nullptr},
        {R"({"url":7})", "error: plugin:opener|open_url needs a url", nullptr},
        {"{}", "error: plugin:opener|open_url needs a url", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The harness is shared by the whole table; without this a start from an earlier row would
        // count against a later one.
        app.runner.calls.clear();
        EXPECT_EQ(app.answer_text("plugin:opener|open_url", c.args), c.answer);
        if (c.opened == nullptr) {
            EXPECT_TRUE(app.runner.calls.empty());
        } else {
            // Exactly one start, with the address as a separate argument after the program name.
            EXPECT_EQ(app.runner.calls, (std::vector<std::vector<std::string>>{{"xdg-open", c.opened}}));
        }
    }
    // Its other command is not built.
    EXPECT_EQ(app.answer_text("plugin:opener|reveal_item_in_dir", R"({"path":"/tmp"})"),
              "error: Command plugin:opener|reveal_item_in_dir not found");
}

TEST_F(OpenerPlugin, AnOpenerThatCannotStartIsTheCallersError) {
    // The runner now reports this text as its reason, and the answer must carry the address, the
    // program and that reason.
    app.runner.failure = "No such file or directory";
    EXPECT_EQ(app.answer_text("plugin:opener|open_url", R"({"url":"https://example.com/"})"),
              "error: Failed to open url https://example.com/: xdg-open cannot be started: No such file or directory");
}

}  // namespace
