/*
 * Implements the clipboard by running wl-paste to read and wl-copy to write, one process per
 * operation and two for a save. A save lists the offered forms, picks one with kept_clipboard_form
 * and reads its bytes; a restore offers those bytes again under the same form, or as UTF-8 text
 * when the content has text. A run that cannot be carried out passes on the runner's error, while
 * a non-zero exit becomes a message built from the tool's error output.
 */
#include "shell/wl_clipboard.h"

#include <fmt/format.h>

#include "utils/text.h"

namespace shell {

namespace {

constexpr const char* kPaste = "wl-paste";
constexpr const char* kCopy = "wl-copy";
constexpr const char* kTextForm = "text/plain;charset=utf-8";

// The tool's own words for a failure, else its status.
std::string failure_of(const char* tool, const process::CommandOutput& ended) {
    std::string said(utils::trim_whitespace(ended.errors));
    if (said.empty()) said = fmt::format("exit status {}", ended.status);
    return fmt::format("{}: {}", tool, said);
}

// wl-paste's words when the clipboard holds nothing (or not that form).
bool holds_nothing(const process::CommandOutput& ended) {
    // Matches the tool's English messages, because its exit status alone does not tell an empty
    // clipboard from another failure.
    return ended.errors.find("No selection") != std::string::npos ||
           ended.errors.find("Nothing is copied") != std::string::npos ||
           ended.errors.find("not available") != std::string::npos;
}

class WaylandBoard final : public platform::Clipboard {
public:
    WaylandBoard(process::CommandRunner& runner, std::chrono::milliseconds timeout)
        : runner_(runner), timeout_(timeout) {}

    utils::Result<platform::ClipboardContent> save() override {
        auto listed = runner_.run(kPaste, {"--list-types"}, {.timeout = timeout_});
        if (!listed) return std::move(listed).take_error();
        if (listed->status != 0) {
            // An empty clipboard is a valid thing to save: it gives content without text or
            // formats, which restore then leaves alone.
            if (holds_nothing(*listed)) return platform::ClipboardContent{};
            return utils::fail(failure_of(kPaste, *listed));
        }
        std::vector<std::string> forms;
        std::string_view rest = listed->output;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            // When no newline is left, end is npos and substr takes the whole remainder, so a last
            // line without a newline still counts: "image/png\ntext/html" gives two forms. Blank
            // lines are dropped.
            const std::string_view line = rest.substr(0, end);
            if (const auto form = utils::trim_whitespace(line); !form.empty()) forms.emplace_back(form);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        const std::string kept = kept_clipboard_form(forms);
        if (kept.empty()) return platform::ClipboardContent{};
        // Without --no-newline, wl-paste may append a newline to text, and the restored bytes
        // would differ from the saved ones.
        auto read = runner_.run(kPaste, {"--no-newline", "--type", kept},
                                {.timeout = timeout_, .max_output = platform::kMaxSavedClipboardBytes});
        if (!read) return std::move(read).take_error();
        if (read->status != 0) return utils::fail(failure_of(kPaste, *read));
        platform::ClipboardContent content;
        // The text is copied before the next line moves the output away; swapping the two would
        // leave it empty.
        if (is_plain_text_form(kept)) content.text = read->output;
        content.formats.push_back({kept, kept, 8, std::move(read->output)});
        return content;
    }

    utils::Result<std::string> text() override {
        // Here "text" lets wl-paste choose among the textual types. Unlike in save, an empty
        // clipboard comes back as an error, since any non-zero status does.
        auto read = runner_.run(kPaste, {"--no-newline", "--type", "text"},
                                {.timeout = timeout_, .max_output = platform::kMaxSavedClipboardBytes});
        if (!read) return std::move(read).take_error();
        if (read->status != 0) return utils::fail(failure_of(kPaste, *read));
        return std::move(read->output);
    }

    utils::Result<void> set_text(const std::string& text) override { return copy(kTextForm, text); }

    utils::Result<void> restore(const platform::ClipboardContent& content) override {
        // Text wins over the stored format, so text saved as STRING is offered again as UTF-8
        // plain text. Otherwise only the first format is offered, and content with neither starts
        // no process.
        if (content.text) return copy(kTextForm, *content.text);
        if (content.formats.empty()) return {};
        return copy(content.formats.front().target, content.formats.front().bytes);
    }

private:
    // The bytes go on standard input: other users see a program's arguments.
    utils::Result<void> copy(const std::string& form, const std::string& bytes) {
        auto ended = runner_.run(kCopy, {"--type", form}, {.input = bytes, .timeout = timeout_});
        if (!ended) return std::move(ended).take_error();
        if (ended->status != 0) return utils::fail(failure_of(kCopy, *ended));
        return {};
    }

    process::CommandRunner& runner_;
    std::chrono::milliseconds timeout_;
};

}  // namespace

bool is_plain_text_form(const std::string& form) {
    // The semicolon admits parameters such as "text/plain;charset=iso-8859-1" without also
    // matching a longer subtype name.
    return form == "text/plain" || form.starts_with("text/plain;") || form == "UTF8_STRING" || form == "STRING" ||
           form == "TEXT";
}

std::string kept_clipboard_form(const std::vector<std::string>& listed) {
    // The UTF-8 forms first: STRING and TEXT may be Latin-1.
    for (const char* preferred : {"text/plain;charset=utf-8", "UTF8_STRING"}) {
        // Preference is the outer loop, so the owner's order does not matter here: "image/png",
        // "STRING", "UTF8_STRING" gives "UTF8_STRING".
        for (const auto& form : listed) {
            if (form == preferred) return form;
        }
    }
    for (const auto& form : listed) {
        if (is_plain_text_form(form)) return form;
    }
    return listed.empty() ? std::string() : listed.front();
}

utils::Result<std::unique_ptr<platform::Clipboard>> WlClipboard::open_clipboard() {
    // Starts no process, so a missing tool shows up only at the first operation.
    return std::unique_ptr<platform::Clipboard>(std::make_unique<WaylandBoard>(runner_, timeout_));
}

bool WlClipboard::available(process::CommandRunner& runner) {
    // Stops at the first tool that fails; each one gets its own two seconds.
    for (const char* tool : {kPaste, kCopy}) {
        auto ended = runner.run(tool, {"--version"}, {.timeout = std::chrono::seconds(2)});
        if (!ended || ended->status != 0) return false;
    }
    return true;
}

}  // namespace shell
