// The X11 clipboard and keys under Xvfb: insertions into a small Xlib text
// field, with xclip as the user's other clipboard owner.
#include "shell/x_desktop_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "correction_events/frontmost.h"
#include "support/display_session.h"
#include "support/main_loop_thread.h"
#include "support/piped_child.h"
#include "support/spdlog_capture.h"
#include "text_insertion/text_insertion.h"
#include "x_keymap.h"
#include "x_own_window.h"
#include "x_stand_in_manager.h"

namespace {

using namespace std::chrono_literals;

test_support::DisplaySession* session = nullptr;

std::string display_variable() { return "DISPLAY=" + session->display(); }

// xclip on the test display: in puts bytes on the clipboard (as target),
// out reads it back.
void xclip_in(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    const std::string command = display_variable() + " xclip -selection clipboard -t " + target + " -i >/dev/null 2>&1";
    FILE* pipe = ::popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), pipe);
    ASSERT_EQ(::pclose(pipe), 0);
}

std::string xclip_out(const std::string& target = "UTF8_STRING") {
    const std::string command = display_variable() + " xclip -selection clipboard -t " + target + " -o 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "<no xclip>";
    std::string out;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

// The text field program, run until the object goes away.
class TextField {
public:
    TextField(const std::string& window_class, const std::string& mode)
        : child_({TILOMA_TEXT_FIELD, window_class, mode}, test_support::environment_with({display_variable()})) {}

    bool ready() { return child_.line(10s) == "ready"; }
    pid_t pid() const { return child_.pid(); }

    // The next paste, or none within the time-out.
    std::optional<std::string> paste(std::chrono::milliseconds timeout = 10s) {
        const std::string header = child_.line(timeout);
        if (!header.starts_with("paste ")) return std::nullopt;
        const std::size_t size = std::stoul(header.substr(6));
        std::string bytes = child_.take(size + 1, timeout);
        if (bytes.size() != size + 1) return std::nullopt;
        bytes.pop_back();
        return bytes;
    }

private:
    test_support::PipedChild child_;
};

class XDesktopInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static test_support::DisplaySession own;  // an Xvfb of this program's own
        session = &own;
    }
    void SetUp() override {
        if (!session->started()) GTEST_SKIP() << "no test display: " << session->error();
        input_ = shell::make_x_desktop_input(session->display());
    }

    utils::Result<void> insert(const std::string& text) {
        return text_insertion::simulate_input(*input_, main_.loop(), state_.clipboard_lock, text);
    }

    test_support::MainLoopThread main_;
    app::AppState state_;
    std::unique_ptr<platform::DesktopInput> input_;
};

TEST_F(XDesktopInputTest, PastesAndPutsTheUsersTextBack) {
    xclip_in("abc");
    TextField field("TextField", "ctrl-v");
    ASSERT_TRUE(field.ready());
    ASSERT_TRUE(insert("Hello"));
    EXPECT_EQ(field.paste(), "Hello");
    EXPECT_EQ(xclip_out(), "abc");
    EXPECT_TRUE(state_.clipboard_lock.lock().ok());
}

// The focused window's process, as the correction log asks for it.
TEST_F(XDesktopInputTest, FrontmostIsTheFocusedProgramNeverThisOne) {
    TextField field("Notes", "ctrl-v");
    ASSERT_TRUE(field.ready());
    EXPECT_EQ(input_->active_window_pid(), field.pid());
    EXPECT_EQ(input_->application_id(field.pid()), "Notes");
    commands::tiloma::use_desktop(input_.get());
    EXPECT_EQ(commands::tiloma::frontmost_pid(), field.pid());
    {
        test_support::OwnWindow own(session->display());
        ASSERT_TRUE(own.ok());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (input_->active_window_pid() != ::getpid() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(input_->active_window_pid(), ::getpid());
        EXPECT_EQ(commands::tiloma::frontmost_pid(), std::nullopt);
        EXPECT_EQ(input_->application_id(::getpid()), "own");
    }
    commands::tiloma::use_desktop(nullptr);
    // No window of its own: the executable's name.
    EXPECT_EQ(input_->application_id(::getpid()), std::filesystem::read_symlink("/proc/self/exe").filename().string());
    EXPECT_EQ(input_->application_id(-1), std::nullopt);
}

TEST_F(XDesktopInputTest, TerminalGetsCtrlShiftV) {
    TextField field("xterm", "ctrl-shift-v");  // ignores a plain Ctrl+V
    ASSERT_TRUE(field.ready());
    auto active = input_->active_window_class();
    ASSERT_TRUE(active && *active);
    EXPECT_EQ((*active)->name, "xterm");
    ASSERT_TRUE(insert("ls -l"));
    EXPECT_EQ(field.paste(), "ls -l");
    EXPECT_EQ(xclip_out(), "ls -l");  // nothing was saved, so the text stays
}

// With nothing saved our text stays, offered in every text form.
TEST_F(XDesktopInputTest, InsertedTextIsOfferedAsUtf8AndLatin1) {
    TextField field("TextField", "ctrl-v");
    ASSERT_TRUE(field.ready());
    const std::string text = "caf\xc3\xa9 \xe2\x9c\x93";  // "café ✓"
    ASSERT_TRUE(insert(text));
    EXPECT_EQ(field.paste(), text);
    EXPECT_EQ(xclip_out("UTF8_STRING"), text);
    EXPECT_EQ(xclip_out("text/plain\\;charset=utf-8"), text);
    EXPECT_EQ(xclip_out("STRING"), "caf\xe9 ?");
    const std::string targets = xclip_out("TARGETS");
    for (const char* target : {"TARGETS", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"}) {
        EXPECT_NE(targets.find(target), std::string::npos) << target << " not in " << targets;
    }
}

TEST_F(XDesktopInputTest, AnotherOwnersTextDuringTheWaitStays) {
    xclip_in("abc");
    TextField field("TextField", "ctrl-v");
    ASSERT_TRUE(field.ready());
    auto run = std::async(std::launch::async, [&] { return insert("Hello"); });
    EXPECT_EQ(field.paste(), "Hello");
    xclip_in("xyz");
    ASSERT_TRUE(run.get());
    EXPECT_EQ(xclip_out(), "xyz");
}

TEST_F(XDesktopInputTest, PictureComesBackByteForByte) {
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
    for (int i = 0; i < 4096; ++i) png += static_cast<char>(i * 7);
    xclip_in(png, "image/png");
    TextField field("TextField", "ctrl-v");
    ASSERT_TRUE(field.ready());
    ASSERT_TRUE(insert("Hello"));
    EXPECT_EQ(field.paste(), "Hello");
    EXPECT_EQ(xclip_out("image/png"), png);
}

TEST_F(XDesktopInputTest, ConcurrentInsertionsRunOneAfterTheOther) {
    xclip_in("abc");
    TextField field("TextField", "ctrl-v");
    ASSERT_TRUE(field.ready());
    auto first = std::async(std::launch::async, [&] { return insert("first"); });
    auto second = std::async(std::launch::async, [&] { return insert("second"); });
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    const auto one = field.paste();
    const auto two = field.paste();
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);
    EXPECT_TRUE((*one == "first" || *one == "second") && (*two == "first" || *two == "second"));
    EXPECT_EQ(xclip_out(), "abc");
}

TEST_F(XDesktopInputTest, LargeTextPastesWholeInPieces) {
    std::string text;
    while (text.size() < (std::size_t{1} << 20)) text += "Large text \xe4\xbd\xa0\xe5\xa5\xbd " + std::to_string(text.size()) + "\n";
    text.resize(std::size_t{1} << 20);
    xclip_in("abc");
    TextField field("TextField", "ctrl-v");
    ASSERT_TRUE(field.ready());
    ASSERT_TRUE(insert(text));
    const auto pasted = field.paste();
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->size(), text.size());
    EXPECT_TRUE(*pasted == text);
    EXPECT_EQ(xclip_out(), "abc");
}

// No key types v: a spare keycode is mapped to v for the paste only.
TEST_F(XDesktopInputTest, LayoutWithoutVUsesASpareKeycode) {
    TextField field("TextField", "ctrl-v");
    ASSERT_TRUE(field.ready());
    test_support::KeymapWithoutV keymap(session->display());
    ASSERT_TRUE(keymap.ok());
    ASSERT_EQ(keymap.keycodes_with_v(), 0);
    ASSERT_TRUE(insert("Hello"));
    EXPECT_EQ(field.paste(), "Hello");
    EXPECT_EQ(keymap.keycodes_with_v(), 0);
}

// The end of the program after a paste: the user's text, which the restore
// made ours, goes to the clipboard manager rather than with us; without one
// (or with one that never answers) the log says so.
TEST_F(XDesktopInputTest, AtTheEndTheClipboardGoesToTheClipboardManager) {
    enum class Manager { none, answering, silent };
    struct Case {
        const char* name;
        Manager manager;
        spdlog::level::level_enum level;
        const char* line;
        const char* left;  // on the clipboard afterwards
    };
    const Case cases[] = {
        {"answering", Manager::answering, spdlog::level::info,
         "[Clipboard] the clipboard manager keeps the clipboard's content (1 forms)", "abc"},
        {"none", Manager::none, spdlog::level::warn,
         "[Clipboard] no clipboard manager runs: the clipboard's content goes with the program", ""},
        {"silent", Manager::silent, spdlog::level::warn,
         "[Clipboard] the clipboard manager did not take the clipboard's content within 5000 ms", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<test_support::ClipboardManagerStandIn> manager;
        if (c.manager != Manager::none) {
            manager.emplace(session->display(), c.manager == Manager::silent);
            ASSERT_TRUE(manager->ready());
        }
        if (!input_) input_ = shell::make_x_desktop_input(session->display());
        xclip_in("abc");
        TextField field("TextField", "ctrl-v");
        ASSERT_TRUE(field.ready());
        ASSERT_TRUE(insert("Hello"));
        EXPECT_EQ(field.paste(), "Hello");
        EXPECT_EQ(xclip_out(), "abc");  // ours now: the restore took the clipboard

        test_support::CapturedLogger log("shell::clipboard");
        input_.reset();
        EXPECT_TRUE(log.has(c.level, c.line));
        if (manager) {
            EXPECT_EQ(manager->requests(), 1);
            EXPECT_EQ(manager->saved_targets(), std::vector<std::string>{"UTF8_STRING"});
        }
        EXPECT_EQ(xclip_out(), c.left);
    }
}

TEST_F(XDesktopInputTest, NoDisplayIsAccessibilityDenied) {
    auto nowhere = shell::make_x_desktop_input(":9999");
    EXPECT_FALSE(nowhere->can_synthesize_keys());
    EXPECT_TRUE(input_->can_synthesize_keys());
    auto answer = text_insertion::simulate_input(*nowhere, main_.loop(), state_.clipboard_lock, "Hello");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "ACCESSIBILITY_DENIED");
    EXPECT_TRUE(state_.clipboard_lock.lock().ok());
}

}  // namespace
