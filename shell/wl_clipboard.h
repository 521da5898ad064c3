#pragma once
// The clipboard of a Wayland session without X, through wl-clipboard's
// wl-copy and wl-paste (run without a shell, each with a time-out). wl-copy
// offers one form, so a saved content keeps one: the plain text when the
// owner offered one (put back as text, with its usual aliases), else the
// first form wl-paste lists (an image, say).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_input.h"
#include "process/runner.h"

namespace shell {

class WlClipboard final : public platform::ClipboardAccess {
public:
    // The runner outlives the clipboard and what it opens.
    explicit WlClipboard(process::CommandRunner& runner, std::chrono::milliseconds timeout = std::chrono::seconds(2))
        : runner_(runner), timeout_(timeout) {}

    utils::Result<std::unique_ptr<platform::Clipboard>> open_clipboard() override;

    // Whether both tools can be started.
    static bool available(process::CommandRunner& runner);

private:
    process::CommandRunner& runner_;
    std::chrono::milliseconds timeout_;
};

// The form of the listed ones (wl-paste --list-types, one a line) that a
// saved content keeps: a plain-text form when one is listed, else the first.
// Empty when nothing is listed.
std::string kept_clipboard_form(const std::vector<std::string>& listed);

// Whether a form is a plain-text one (text/plain…, UTF8_STRING, STRING, TEXT).
bool is_plain_text_form(const std::string& form);

}  // namespace shell
