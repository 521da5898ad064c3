/*
 * Tests the check that decides whether a window may run a command with the given arguments. A
 * plugin command is first looked up among the window's grants, and only then are its arguments, a
 * web address or file paths, held against the grant's scope; the wording of the error shows which
 * step refused. One fixture runs the shipped table, the other a small table over a temporary
 * folder, with a resolver that turns names such as $APPDATA into folders.
 */
#include "app_context/grants.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds an argument object with a single member, the shape in which the checks below receive a
// url or a path.
json::Value args(std::string_view key, std::string_view value) {
    return json::Value(json::Object{{std::string(key), json::Value(value), {}}});
}

// Folds a result into one string, so that one comparison covers both the decision and the exact
// error text.
std::string verdict(const utils::Result<void>& result) { return result ? "ok" : result.error(); }

class ShippedGrants : public ::testing::Test {
protected:
    // No folder resolver is given: the shipped table refuses the file commands tried here by name,
    // before a path would have to be resolved.
    const app_context::CommandAuthority authority_{app_context::window_grants(), nullptr};
};

TEST_F(ShippedGrants, EachWindowMayCallOnlyItsCommands) {
    struct Case {
        std::string_view window;
        std::string_view command;
        bool allowed;
    };
    const Case cases[] = {
        {"float-panel", "plugin:window|set_position", true},
        {"float-panel", "plugin:window|outer_position", true},
        {"float-panel", "plugin:window|scale_factor", true},
        {"float-panel", "plugin:window|start_dragging", false},
        {"float-panel", "plugin:window|set_focus", true},
        {"main", "plugin:window|start_dragging", true},
        {"main", "plugin:window|minimize", true},
        {"review", "plugin:window|start_dragging", true},
        {"review", "plugin:window|set_size", true},
        {"review", "plugin:window|close", false},
        {"review", "plugin:window|hide", false},
        {"pick", "plugin:window|start_dragging", true},
        {"pick", "plugin:window|close", false},
        {"preview", "plugin:window|close", true},
        {"preview", "plugin:window|set_position", false},
        {"main", "plugin:keyhook|start_listen", true},
        {"main", "plugin:keyhook|clear_block_rule", true},
        {"review", "plugin:keyhook|start_listen", false},
        {"float-panel", "plugin:keyhook|is_listening", false},
        {"pick", "plugin:keyhook|set_shortcut_block", false},
        {"pick", "plugin:event|emit_to", true},
        {"preview", "plugin:event|listen", true},
        {"main", "plugin:process|restart", true},
        {"main", "plugin:process|exit", false},
        {"main", "plugin:deep-link|get_current", false},
        {"main", "plugin:log|log", false},
        {"main", "plugin:window|create", false},
        {"main", "plugin:window|set_title", false},
        {"main", "plugin:updater|check", true},
        {"float-panel", "plugin:updater|check", false},
        {"somebody", "plugin:event|listen", false},
        {"", "plugin:event|listen", false},
    };
    for (const auto& c : cases) {
        // The arguments are null because these commands are decided by window and name alone. A
        // window label missing from the table, or an empty one, is refused like a known window
        // that lacks the grant.
        const auto result = authority_.check(c.window, c.command, json::Value());
        EXPECT_EQ(verdict(result), c.allowed ? "ok" : "Command " + std::string(c.command) + " not allowed by ACL")
            << c.window << " " << c.command;
    }
}

TEST_F(ShippedGrants, NoWindowMayUseTheFilePlugin) {
    for (const std::string_view window : {"main", "float-panel", "preview", "review", "pick"}) {
        for (const std::string_view command : {"plugin:fs|read_file", "plugin:fs|write_file", "plugin:fs|exists",
                                               "plugin:fs|mkdir", "plugin:fs|remove", "plugin:fs|size"}) {
            // The error names the command and not /tmp/x, which shows that the call failed for
            // want of a grant and not because of its path.
            EXPECT_EQ(verdict(authority_.check(window, command, args("path", "/tmp/x"))),
                      "Command " + std::string(command) + " not allowed by ACL")
                << window;
        }
    }
}

// Names without the "plugin:" prefix are not looked up in the table: they pass for an unknown
// window, and even when no such command exists. A pass here therefore says nothing about whether
// the command can run.
TEST_F(ShippedGrants, BackEndCommandsPassForEveryCaller) {
    for (const std::string_view window : {"main", "pick", "somebody", ""}) {
        EXPECT_TRUE(authority_.check(window, "start_vad_recording", json::Value()));
        EXPECT_TRUE(authority_.check(window, "no_such_command", json::Value()));
    }
}

TEST_F(ShippedGrants, TheOpenerOpensWebMailAndPhoneAddressesOnly) {
    struct Case {
        std::string_view url;
        bool allowed;
    };
    // The scheme is compared without regard to case, and a web address needs both slashes after
    // the colon. Leading blanks are not trimmed, so such an address fails although a valid one
    // follows them.
    const Case cases[] = {
        {"https://tiloma.example/login?x=1", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://tiloma.example/", true},
        {"mailto:someone@tiloma.example", true},
        {"tel:+123456", true},
        {"file:///etc/passwd", false},
        {"tiloma://auth?token=x", false},
        {"javascript:alert(1)", false},
        {"https:/one-slash", false},
        {"  https://leading.blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(authority_.check("main", "plugin:opener|open_url", args("url", c.url))),
                  c.allowed ? "ok" : "Not allowed to open url " + std::string(c.url))
            << c.url;
    }
    // Arguments without a url are refused as if the url were empty, hence the message that ends in
    // a blank.
    EXPECT_EQ(verdict(authority_.check("main", "plugin:opener|open_url", json::Value())), "Not allowed to open url ");
    // A repeated key: every reading of it must pass, whichever one the plugin takes.
    for (const char* twice : {R"({"url": "https://a.example", "url": "file:///etc/passwd"})",
                              R"({"url": "file:///etc/passwd", "url": "https://a.example"})"}) {
        EXPECT_EQ(verdict(authority_.check("main", "plugin:opener|open_url", *json::parse(twice))),
                  "Not allowed to open url file:///etc/passwd")
            << twice;
    }
    // The address itself would pass for main; review lacks the command, so the refusal comes from
    // the first step and names the command.
    EXPECT_EQ(verdict(authority_.check("review", "plugin:opener|open_url", args("url", "https://x.example"))),
              "Command plugin:opener|open_url not allowed by ACL");
}

TEST_F(ShippedGrants, TheTableHoldsTheDefaultSetForEveryWindowAndFewExtras) {
    // Lists what a window has beyond the baseline. The baseline is the command list of pick,
    // although the local is called preview. Only additions show up: a command that pick has and
    // the window lacks, such as start_dragging for float-panel, leaves no trace in the result.
    const auto extras = [&](std::string_view window) {
        const auto preview = authority_.commands_of("pick");
        std::vector<std::string> out;
        for (const auto& command : authority_.commands_of(window)) {
            if (command != "plugin:window|start_dragging" && command != "plugin:event|emit_to" &&
                std::find(preview.begin(), preview.end(), command) == preview.end()) {
                out.push_back(command);
            }
        }
        return out;
    };
    // The shell modules' default sets: 88 commands.
    EXPECT_EQ(authority_.commands_of("pick").size(), 89u);
    // These comparisons depend on order as well as content, so the expected names stand in the
    // order in which commands_of returns them.
    EXPECT_EQ(extras("preview"), (std::vector<std::string>{"plugin:window|close"}));
    EXPECT_EQ(extras("float-panel"), (std::vector<std::string>{"plugin:window|close", "plugin:window|set_focus",
                                                               "plugin:window|set_focusable", "plugin:window|set_position"}));
    EXPECT_EQ(extras("review"), (std::vector<std::string>{"plugin:window|set_size"}));
    // A new grant for main changes this sum: 88 from the default sets and 31 of its own, 119 in
    // all.
    EXPECT_EQ(authority_.commands_of("main").size(), 88u + 31u);
    EXPECT_TRUE(authority_.commands_of("nobody").empty());
}

// A table with a file grant over one folder and a secret folder denied in
// it: paths are resolved before they are matched.
class PathScopes : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data_ / "secret");
        fs::create_directories(outside_);
        // The link lies inside the allowed folder but leads out of it. A check on the spelling of
        // the path alone would accept data/link-out/x; following the link gives outside/x, which
        // no pattern covers.
        fs::create_symlink(outside_, data_ / "link-out");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The process id keeps test processes that run at the same time out of each other's folders,
    // which matters because TearDown deletes the whole tree.
    const fs::path root_ = fs::temp_directory_path() / ("grants-" + std::to_string(::getpid()));
    const fs::path data_ = root_ / "data";
    const fs::path outside_ = root_ / "outside";
    // Two patterns are listed so that the folder itself is granted as well as everything below it.
    static constexpr std::array<std::string_view, 2> kAllow{"$APPDATA", "$APPDATA/**"};
    static constexpr std::array<std::string_view, 1> kDeny{"$APPDATA/secret/**"};
    static constexpr std::array<std::string_view, 1> kTemp{"$TEMP/**"};
    // Members are initialised in the order of their declaration: table_ is built from rows_, and
    // authority_ from table_, so these three must keep their order.
    const std::array<app_context::GrantRow, 2> rows_{{
        {"fs", "read_file write_file copy_file", app_context::kMain, kAllow, kDeny},
        {"fs", "read_file", app_context::kMain, kTemp},
    }};
    const app_context::GrantTable table_{rows_, {}};
    const app_context::CommandAuthority authority_{table_, [this](std::string_view name) -> std::optional<fs::path> {
                                                       if (name == "APPDATA") return data_;
                                                       return std::nullopt;  // $TEMP unknown: matches nothing
                                                   }};
};

TEST_F(PathScopes, APathPassesInsideTheScopeAndOutsideItsDenials) {
    struct Case {
        std::string path;
        bool allowed;
    };
    const Case cases[] = {
        {(data_ / "notes.json").string(), true},
        {(data_ / "a" / "b" / "c.txt").string(), true},
        {data_.string(), true},
        {(data_ / "secret" / "key").string(), false},
        {(data_ / ".." / "outside" / "x").string(), false},
        {(data_ / "link-out" / "x").string(), false},
        {(root_ / "data-sibling" / "x").string(), false},
        {"data/notes.json", false},
        {"", false},
        {"/etc/passwd", false},
    };
    for (const auto& c : cases) {
        // The error repeats the path as the caller wrote it, not its resolved form:
        // data/../outside/x comes back with the dots.
        EXPECT_EQ(verdict(authority_.check("main", "plugin:fs|write_file", args("path", c.path))),
                  c.allowed ? "ok" : "forbidden path: " + c.path)
            << c.path;
    }
}

TEST_F(PathScopes, EveryPathOfACallIsChecked) {
    // The source is granted and the target is not. One refused path fails the whole call, and the
    // message names that path.
    const json::Value copy(json::Object{{"fromPath", json::Value((data_ / "a").string()), {}},
                                        {"toPath", json::Value((outside_ / "a").string()), {}}});
    EXPECT_EQ(verdict(authority_.check("main", "plugin:fs|copy_file", copy)), "forbidden path: " + (outside_ / "a").string());
    // An object keeps repeated keys as separate entries. Checking just the first "path" would let
    // this call through, so each entry has to be looked at.
    const json::Value twice(json::Object{{"path", json::Value((data_ / "a").string()), {}},
                                         {"path", json::Value((outside_ / "a").string()), {}}});
    EXPECT_EQ(verdict(authority_.check("main", "plugin:fs|read_file", twice)), "forbidden path: " + (outside_ / "a").string());
    // Two rows grant read_file to main. The first does not cover this path, and the second cannot
    // help because $TEMP has no folder here.
    EXPECT_EQ(verdict(authority_.check("main", "plugin:fs|read_file", args("path", "/tmp/x"))),
              "forbidden path: /tmp/x");
    // The path lies within the scope, but both rows belong to main, so float-panel fails at the
    // command and its path plays no part.
    EXPECT_EQ(verdict(authority_.check("float-panel", "plugin:fs|read_file", args("path", (data_ / "a").string()))),
              "Command plugin:fs|read_file not allowed by ACL");
}

}  // namespace
