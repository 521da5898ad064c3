/*
 * Collects key steps as wtype arguments and sends them in a single process run on flush. Pressing,
 * releasing and clicking only append to the list, so their success says nothing about delivery;
 * errors appear when flushing. The time between calls is measured and replayed as sleeps, and
 * keyboards are handed out only if the earlier probe succeeded.
 */
#include "shell/wtype_keys.h"

#include <fmt/format.h>

#include "utils/text.h"

namespace shell {

namespace {

constexpr const char* kWtype = "wtype";

// wtype takes modifiers through options of their own (-M and -m), so wtype_step must tell them
// from ordinary keys.
bool is_modifier(platform::Key key) { return key == platform::Key::control || key == platform::Key::shift; }

// wtype's names: its modifier names, else the key's keysym.
const char* wtype_name(platform::Key key) {
    switch (key) {
        case platform::Key::control: return "ctrl";
        case platform::Key::shift: return "shift";
        case platform::Key::v: return "v";
        case platform::Key::c: return "c";
        case platform::Key::backspace: return "BackSpace";
    }
    // Reached only for a value outside the enumerators above.
    return "";
}

class WtypeKeyboard final : public platform::Keyboard {
public:
    explicit WtypeKeyboard(process::CommandRunner& runner) : runner_(runner) {}

    utils::Result<void> press(platform::Key key) override { return add(key, 'd'); }
    utils::Result<void> release(platform::Key key) override { return add(key, 'u'); }
    utils::Result<void> click(platform::Key key) override { return add(key, 'k'); }

    utils::Result<void> flush() override {
        if (arguments_.empty()) return {};
        // The list is emptied before the run, so a failed flush is not replayed by the next one.
        auto steps = std::exchange(arguments_, {});
        // GTK 3 looks a key up over every keycode of the keymap but the
        // highest, and wtype gives each key of a run the next keycode: a
        // last key without a symbol keeps the real keys findable.
        steps.insert(steps.end(), {"-k", "VoidSymbol"});
        auto ended = runner_.run(kWtype, steps, {.timeout = std::chrono::seconds(5)});
        if (!ended) return std::move(ended).take_error();
        if (ended->status != 0) {
            std::string said(utils::trim_whitespace(ended->errors));
            return utils::fail(fmt::format("wtype: {}", said.empty() ? fmt::format("exit status {}", ended->status) : said));
        }
        return {};
    }

private:
    // The pause since the step before goes in as a sleep.
    utils::Result<void> add(platform::Key key, char step) {
        const auto now = std::chrono::steady_clock::now();
        // The first step of a batch gets no sleep, so idle time between flushes is not replayed.
        // Pressing control and clicking v 30 ms later gives "-M ctrl -s 30 -k v", to which flush
        // adds its last key. Gaps under one millisecond are dropped.
        if (!arguments_.empty()) {
            const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
            if (pause > 0) {
                arguments_.emplace_back("-s");
                arguments_.push_back(std::to_string(pause));
            }
        }
        last_ = now;
        for (auto& argument : wtype_step(key, step)) arguments_.push_back(std::move(argument));
        return {};
    }

    process::CommandRunner& runner_;
    std::vector<std::string> arguments_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace

// The step is 'd' for down, 'u' for up or 'k' for a full click; anything other than 'd' and 'k'
// counts as up. A modifier has no click option, so its click is a press followed by a release: "-M
// shift -m shift".
std::vector<std::string> wtype_step(platform::Key key, char step) {
    const std::string name = wtype_name(key);
    if (step == 'k') {
        if (is_modifier(key)) return {"-M", name, "-m", name};
        return {"-k", name};
    }
    const bool down = step == 'd';
    if (is_modifier(key)) return {down ? "-M" : "-m", name};
    return {down ? "-P" : "-p", name};
}

bool WtypeKeys::probe(process::CommandRunner& runner) {
    // Sleeps for one millisecond and sends no key, so probing types nothing into the focused
    // window.
    auto ended = runner.run(kWtype, {"-s", "1"}, {.timeout = std::chrono::seconds(3)});
    return ended && ended->status == 0;
}

std::string WtypeKeys::keys_denial() {
    return works_ ? std::string()
                  : std::string("wtype cannot reach the compositor (is it installed, and does the compositor offer the "
                                "virtual-keyboard protocol?)");
}

utils::Result<std::unique_ptr<platform::Keyboard>> WtypeKeys::create_keyboard() {
    // Refuses early with the same text as keys_denial, so no steps are gathered that could not be
    // sent.
    if (!works_) return utils::fail(keys_denial());
    return std::unique_ptr<platform::Keyboard>(std::make_unique<WtypeKeyboard>(runner_));
}

}  // namespace shell
