// A clipboard and keyboard of the test's own: records every step, in
// order, with " off-main" on a key step made off the main thread; each
// step can be made to fail. Header only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_input.h"

namespace test_support {

// The clipboard and keyboard objects handed out keep a reference to this one, so it must outlive
// them. Both write to the one steps list, which gives a single order across clipboard and keys.
// Some settings, the error texts among them, are read without the lock, so they have to be in
// place before other threads start.
class FakeDesktopInput : public platform::DesktopInput {
public:
    // Set before the run; read under the fake's own lock.
    platform::ClipboardContent content;  // what the clipboard holds now
    // Answers can_synthesize_keys, and keys_trusted as well while session_trusted is unset.
    bool trusted = true;
    // The trust check's answer when it differs from trusted (a route being
    // approved); the refusal's reason; the keyboard's flush error.
    std::optional<bool> session_trusted;
    std::string denial;
    std::optional<std::string> flush_error;
    int requests = 0;  // request_keys calls
    std::optional<std::string> open_error, set_error, read_error, restore_error, keyboard_error;
    std::map<std::string, std::string> key_errors;  // "press control" → its error
    std::optional<platform::WindowClass> active;
    std::optional<std::int32_t> active_pid;      // the focused window's process
    std::map<std::int32_t, std::string> app_ids;  // process → application id
    // A default id equals no running thread's, so until the test sets this, key steps are all
    // marked off-main.
    std::thread::id main_thread;
    // Runs right after the key steps (another program, during the wait).
    std::function<void(FakeDesktopInput&)> after_keys;
    // The desktop's selection: its text and how often it changed owner.
    std::optional<std::string> selected;
    // Compared with the caller's serial in selected_text_since; only a greater value here makes
    // the selection count as new.
    std::uint64_t selection_changes = 0;
    // What the focused application puts on the clipboard on Ctrl+C; none:
    // it copies nothing.
    std::optional<platform::ClipboardContent> copy_gives;
    // Counted clipboard owner changes (-1: not counted).
    std::int64_t clipboard_changes = 0;

    std::vector<std::string> steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    // Locks for itself, so a method that already holds mutex_ appends to steps_ directly, as
    // request_keys does.
    void record(std::string step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    // Gives a copy, so what a caller saved is not touched by a later replace.
    platform::ClipboardContent current() {
        std::lock_guard lock(mutex_);
        return content;
    }
    // Each replacement counts as an owner change, even with equal content. A negative count means
    // uncounted and stays as it is.
    void replace(platform::ClipboardContent with) {
        std::lock_guard lock(mutex_);
        content = std::move(with);
        if (clipboard_changes >= 0) ++clipboard_changes;
    }

    utils::Result<std::unique_ptr<platform::Clipboard>> open_clipboard() override {
        // Noted before the error is looked at, so a refused attempt shows in the steps too.
        record("open");
        if (open_error) return utils::fail(*open_error);
        return std::unique_ptr<platform::Clipboard>(std::make_unique<Board>(*this));
    }
    bool can_synthesize_keys() override { return trusted; }
    bool keys_trusted() override { return session_trusted.value_or(trusted); }
    void request_keys() override {
        std::lock_guard lock(mutex_);
        ++requests;
        steps_.push_back("request keys");
    }
    std::string keys_denial() override { return denial; }
    utils::Result<std::unique_ptr<platform::Keyboard>> create_keyboard() override {
        // Creating the keyboard is marked for its thread just like the key steps.
        record(on_main("keyboard"));
        if (keyboard_error) return utils::fail(*keyboard_error);
        return std::unique_ptr<platform::Keyboard>(std::make_unique<Keys>(*this));
    }
    utils::Result<std::optional<platform::WindowClass>> active_window_class() override { return active; }
    std::optional<std::int32_t> active_window_pid() override {
        std::lock_guard lock(mutex_);
        return active_pid;
    }
    std::optional<std::string> application_id(std::int32_t pid) override {
        std::lock_guard lock(mutex_);
        const auto found = app_ids.find(pid);
        return found == app_ids.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> selected_text_since(std::uint64_t serial) override {
        std::lock_guard lock(mutex_);
        steps_.push_back("selected text");
        // The request has been noted even when nothing is given. With selection_changes at 3, a
        // serial of 3 gives none and a serial of 2 gives selected, which may itself be unset.
        if (selection_changes <= serial) return std::nullopt;
        return selected;
    }
    std::int64_t clipboard_change_count() override {
        std::lock_guard lock(mutex_);
        return clipboard_changes;
    }
    // Locked, so a test can move the focus while another thread asks for active_window_pid.
    void set_active_pid(std::optional<std::int32_t> pid) {
        std::lock_guard lock(mutex_);
        active_pid = pid;
    }

private:
    // Looks at the calling thread, so it has to be called on the thread that makes the step.
    std::string on_main(std::string step) const {
        return std::this_thread::get_id() == main_thread ? step : step + " off-main";
    }

    // The operations that can fail note their step first and then check their error, so a failing
    // one is still listed but leaves the content as it was.
    class Board : public platform::Clipboard {
    public:
        explicit Board(FakeDesktopInput& owner) : owner_(owner) {}
        utils::Result<platform::ClipboardContent> save() override {
            owner_.record("save");
            return owner_.current();
        }
        utils::Result<std::string> text() override {
            owner_.record("read");
            if (owner_.read_error) return utils::fail(*owner_.read_error);
            // One copy serves both the test and the return, so a replace in between cannot empty
            // it.
            auto now = owner_.current();
            if (!now.text) return utils::fail("no text");
            return *now.text;
        }
        utils::Result<void> set_text(const std::string& text) override {
            owner_.record("set " + text);
            if (owner_.set_error) return utils::fail(*owner_.set_error);
            // Goes through replace so that the owner change is counted along with the new content.
            owner_.replace({{{"UTF8_STRING", "UTF8_STRING", 8, text}}, text});
            return {};
        }
        utils::Result<void> restore(const platform::ClipboardContent& saved) override {
            owner_.record("restore");
            if (owner_.restore_error) return utils::fail(*owner_.restore_error);
            // Counts as one more change: starting from 0, a set_text and a restore leave
            // clipboard_changes at 2.
            owner_.replace(saved);
            return {};
        }

    private:
        FakeDesktopInput& owner_;
    };

    class Keys : public platform::Keyboard {
    public:
        explicit Keys(FakeDesktopInput& owner) : owner_(owner) {}
        // Dropping the keyboard marks the end of the key steps, also when one of them failed. The
        // hook runs with mutex_ free, so it may call replace or record.
        ~Keys() override {
            owner_.record("drop keyboard");
            if (owner_.after_keys) owner_.after_keys(owner_);
        }
        utils::Result<void> press(platform::Key key) override { return step("press", key); }
        utils::Result<void> release(platform::Key key) override { return step("release", key); }
        utils::Result<void> click(platform::Key key) override { return step("click", key); }
        // Unlike a key step, a flush is listed only when it is set to fail.
        utils::Result<void> flush() override {
            if (!owner_.flush_error) return {};
            owner_.record("flush");
            return utils::fail(*owner_.flush_error);
        }

    private:
        utils::Result<void> step(const std::string& what, platform::Key key) {
            // Indexed by the enum's value, so the names must keep the order of platform::Key, and
            // a key added there needs a name here.
            static const char* const names[] = {"control", "shift", "v", "c", "backspace"};
            const std::string name = what + " " + names[static_cast<int>(key)];
            owner_.record(owner_.on_main(name));
            // Only a click of c copies, not a press, and whether control is down is not checked.
            // This comes before the error lookup, so a failing click still changes the clipboard.
            if (name == "click c" && owner_.copy_gives) owner_.replace(*owner_.copy_gives);
            // Looked up by the plain name, without the off-main mark, so an entry such as "press
            // control" applies on whichever thread the step is made.
            if (auto failing = owner_.key_errors.find(name); failing != owner_.key_errors.end()) {
                return utils::fail(failing->second);
            }
            return {};
        }
        FakeDesktopInput& owner_;
    };

    std::mutex mutex_;
    std::vector<std::string> steps_;
};

}  // namespace test_support
