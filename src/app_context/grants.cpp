/*
 * Decides which window may call which plugin command, and with which arguments. The grant rows are
 * flattened by the CommandAuthority constructor into one entry per command, holding a mask of
 * windows and, for each window, its allow and deny patterns. check first looks up the command and
 * the window's bit, then tests URLs or paths in the arguments against those patterns joined with
 * the module's scopes. Whatever the table does not name is refused, and a deny match outweighs an
 * allow match.
 */
#include "app_context/grants.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include <fmt/format.h>


namespace app_context {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

struct Label {
    std::string_view label;
    unsigned bit;
};
// Each label has its own bit, so that one row can name several windows, as kMain | kFloatPanel
// does. A label used by a row but absent here could not be matched to a window.
constexpr std::array<Label, 5> kLabels{{
    {"main", kMain}, {"float-panel", kFloatPanel}, {"preview", kPreview}, {"review", kReview}, {"pick", kPick}}};

constexpr std::array<std::string_view, 4> kDefaultUrls = {"mailto:*", "tel:*", "http://*", "https://*"};

// The shell modules' default sets reach every window; the rest is granted
// window by window. No window gets the file-access plugin: no page reads or
// writes files through it.
constexpr std::array<GrantRow, 21> kRows{{
    {"app", "version name shell_version identifier bundle_type register_listener remove_listener", kEveryWindow},
    {"event", "listen unlisten emit emit_to", kEveryWindow},
    {"image", "new from_bytes from_path rgba size", kEveryWindow},
    {"menu",
     "new append prepend insert remove remove_at items get popup create_default set_as_app_menu set_as_window_menu "
     "text set_text is_enabled set_enabled set_accelerator set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp "
     "is_checked set_checked set_icon",
     kEveryWindow},
    {"path", "resolve_directory resolve normalize join dirname extname basename is_absolute", kEveryWindow},
    {"resources", "close", kEveryWindow},
    {"tray",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
     "set_icon_as_template set_show_menu_on_left_click",
     kEveryWindow},
    {"webview", "get_all_webviews webview_position webview_size internal_toggle_devtools", kEveryWindow},
    {"window",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen is_minimized "
     "is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable is_closable is_visible "
     "is_enabled title current_monitor primary_monitor monitor_from_point available_monitors cursor_position theme "
     "is_always_on_top internal_toggle_maximize",
     kEveryWindow},
    {"window", "close", kMain | kFloatPanel | kPreview},
    {"window", "hide show maximize minimize unmaximize set_always_on_top", kMain},
    {"window", "set_position", kMain | kFloatPanel},
    {"window", "set_size", kMain | kReview},
    {"window", "start_dragging", kMain | kReview | kPick},
    {"window", "set_focus set_focusable", kFloatPanel},
    {"dialog", "ask confirm message open save", kMain},
    {"global-shortcut", "is_registered register unregister unregister_all", kMain},
    {"keyhook", "start_listen stop_listen is_listening set_shortcut_block clear_block_rule", kMain},
    {"opener", "open_url reveal_item_in_dir", kMain},
    {"process", "restart", kMain},
    {"updater", "check download install download_and_install", kMain},
}};

// Holds for the module as a whole: check adds these patterns whichever window is calling.
constexpr std::array<ModuleScope, 1> kScopes{{{"opener", kDefaultUrls}}};

// Every value under the key: an argument object may repeat a key, and each
// reading of it must pass.
std::vector<const json::Value*> members(const json::Value& object, std::string_view key) {
    // The pointers lead into object, which must outlive them. A value that is no object gives an
    // empty list, the same as a missing key.
    std::vector<const json::Value*> found;
    if (!object.is_object()) return found;
    for (const auto& entry : object.as_object()) {
        if (entry.key == key) found.push_back(&entry.value);
    }
    return found;
}

// '*' matches any run of characters; everything else itself.
bool glob_match(std::string_view pattern, std::string_view text) {
    // star is the place of the latest '*' and resume the text position where its run currently
    // ends. On a mismatch that '*' takes one more character and matching restarts behind it. With
    // "a*bc" and "abbc", the first 'b' matches but 'c' then meets the second 'b'; resume goes from
    // 1 to 2 and the rest, "bc", matches. Going back to an earlier '*' is not needed, since the
    // latest one can absorb whatever the earlier would have.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The whole text has to be covered by the whole pattern. Trailing stars may stand for nothing,
    // so "tel:*" also matches "tel:".
    return p == pattern.size();
}

// The scheme of a URL compares without regard to case.
std::string folded_scheme(std::string_view url) {
    std::string out(url);
    const std::size_t colon = out.find(':');
    if (colon == std::string::npos) return out;
    for (std::size_t i = 0; i < colon; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    return out;
}

bool url_matches(std::span<const std::string_view> patterns, const std::string& url) {
    return std::any_of(patterns.begin(), patterns.end(), [&](std::string_view pattern) { return glob_match(pattern, url); });
}

// Symbolic links and "." and ".." steps resolved as far as the path exists.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
    // A relative path would be resolved against the process's working folder, so it is turned down
    // instead.
    if (!path.is_absolute()) return std::nullopt;
    std::error_code error;
    // The weak form accepts a path whose last steps do not exist yet, such as a file about to be
    // created; the plain canonical form would report an error.
    auto out = std::filesystem::weakly_canonical(path, error);
    if (error) return std::nullopt;
    return out.lexically_normal();
}

// "$VAR" (the folder itself) or "$VAR/**" (everything below it).
bool path_matches(std::string_view pattern, const std::filesystem::path& path, const PathVariables& variables) {
    bool below = false;
    if (pattern.ends_with("/**")) {
        below = true;
        pattern.remove_suffix(3);
    }
    std::filesystem::path base;
    if (pattern.starts_with('$')) {
        const std::size_t slash = pattern.find('/');
        const auto folder = variables ? variables(pattern.substr(1, slash == std::string_view::npos ? pattern.npos : slash - 1))
                                      : std::nullopt;
        if (!folder) return false;
        base = *folder;
        if (slash != std::string_view::npos) base /= std::filesystem::path(pattern.substr(slash + 1));
    } else {
        base = std::filesystem::path(pattern);
    }
    // The pattern's folder is resolved just as the caller has resolved path; otherwise a symbolic
    // link in one of them would make equal places look different.
    const auto root = resolved(base);
    if (!root) return false;
    if (!below) return path == *root;
    // Compares whole steps, not characters: "/a/bc/d" does not count as below "/a/b", though the
    // text begins alike. A path equal to the root has no step left and is not below it.
    auto inner = path.begin();
    for (auto step = root->begin(); step != root->end(); ++step, ++inner) {
        if (step->empty()) continue;  // a trailing separator
        if (inner == path.end() || *inner != *step) return false;
    }
    return inner != path.end();
}

bool path_matches_any(std::span<const std::string_view> patterns, const std::filesystem::path& path,
                      const PathVariables& variables) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](std::string_view pattern) { return path_matches(pattern, path, variables); });
}

}  // namespace

// 0 stands for an unknown label; check and commands_of both treat it as a window without grants.
unsigned window_of(std::string_view label) {
    for (const auto& row : kLabels) {
        if (row.label == label) return row.bit;
    }
    return 0;
}

// Uses the same patterns and scheme folding as the opener scope in check, for callers that have a
// URL but no command.
bool opener_scope_allows(std::string_view url) { return url_matches(kDefaultUrls, folded_scheme(url)); }

const GrantTable& window_grants() {
    static const GrantTable table{kRows, kScopes};
    return table;
}

CommandAuthority::CommandAuthority(const GrantTable& table, PathVariables variables)
    : scopes_(table.scopes), variables_(std::move(variables)) {
    // Splits each row's blank-separated names: "listen unlisten" gives "listen" first and leaves
    // "unlisten", and the last name empties the rest and ends the loop. The keys take the form in
    // which commands arrive, such as "plugin:event|listen".
    for (const auto& row : table.rows) {
        std::string_view names = row.commands;
        while (!names.empty()) {
            const std::size_t blank = names.find(' ');
            const std::string_view name = names.substr(0, blank);
            names = blank == std::string_view::npos ? std::string_view() : names.substr(blank + 1);
            if (name.empty()) continue;
            Entry& entry = commands_[fmt::format("{}{}|{}", kPluginPrefix, row.module, name)];
            // Rows add up: a command named in two rows is open to the windows of both.
            entry.windows |= row.windows;
            // Patterns are filed under each window of the row, so a wider scope given to one
            // window does not reach another that holds the same command.
            for (const auto& label : kLabels) {
                if ((row.windows & label.bit) == 0) continue;
                entry.allow[label.bit].insert(entry.allow[label.bit].end(), row.allow.begin(), row.allow.end());
                entry.deny[label.bit].insert(entry.deny[label.bit].end(), row.deny.begin(), row.deny.end());
            }
        }
    }
}

utils::Result<void> CommandAuthority::check(std::string_view window_label, std::string_view command,
                                            const json::Value& args) const {
    // The table speaks for plugin commands only; a command without the prefix passes here
    // unexamined.
    if (!command.starts_with(kPluginPrefix)) return {};
    const unsigned window = window_of(window_label);
    const auto found = commands_.find(command);
    // An unknown window, an unknown command and a missing grant all give the same message.
    // "plugin:window|hide" from "preview" ends here, since its row names kMain alone.
    if (window == 0 || found == commands_.end() || (found->second.windows & window) == 0) {
        return utils::fail(fmt::format("Command {} not allowed by ACL", command));
    }
    // The '|' is certain to be there, because the command was found among keys built with one. In
    // "plugin:opener|open_url" it is at 13 and the prefix is 7 long, which leaves the 6 characters
    // "opener".
    const std::string_view module = command.substr(kPluginPrefix.size(), command.find('|') - kPluginPrefix.size());
    std::vector<std::string_view> allow, deny;
    if (const auto it = found->second.allow.find(window); it != found->second.allow.end()) allow = it->second;
    if (const auto it = found->second.deny.find(window); it != found->second.deny.end()) deny = it->second;
    for (const auto& scope : scopes_) {
        if (scope.module != module) continue;
        allow.insert(allow.end(), scope.allow.begin(), scope.allow.end());
        deny.insert(deny.end(), scope.deny.begin(), scope.deny.end());
    }

    if (command == "plugin:opener|open_url") {
        auto urls = members(args, "url");
        // A missing url is checked as one empty value and so refused; with an empty list the loop
        // would not run and the command would pass.
        if (urls.empty()) urls.push_back(nullptr);
        for (const json::Value* url : urls) {
            const std::string given = url && url->is_string() ? url->as_string() : std::string();
            const std::string text = folded_scheme(given);
            if (text.empty() || !url_matches(allow, text) || url_matches(deny, text)) {
                return utils::fail(fmt::format("Not allowed to open url {}", given));
            }
        }
        return {};
    }
    if (module == "fs") {
        // An operation with a source and a target has to pass for both. A value that is not a
        // string becomes an empty path, which is not absolute and is therefore refused.
        // window_grants has no "fs" row, so under that table such commands have already failed
        // above.
        for (const std::string_view key : {"path", "fromPath", "toPath"}) {
            for (const json::Value* given : members(args, key)) {
                const std::string text = given->is_string() ? given->as_string() : std::string();
                const auto path = resolved(std::filesystem::path(text));
                if (!path || !path_matches_any(allow, *path, variables_) || path_matches_any(deny, *path, variables_)) {
                    return utils::fail(fmt::format("forbidden path: {}", text));
                }
            }
        }
    }
    return {};
}

// Lists full names with the prefix, by the same mask test as check; the argument patterns are not
// reflected, so a listed command can still be refused for its arguments.
std::vector<std::string> CommandAuthority::commands_of(std::string_view window_label) const {
    const unsigned window = window_of(window_label);
    std::vector<std::string> out;
    for (const auto& [name, entry] : commands_) {
        if (window != 0 && (entry.windows & window) != 0) out.push_back(name);
    }
    return out;
}

}  // namespace app_context
