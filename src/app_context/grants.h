#pragma once
// The per-window command grants: which window may call which "plugin:…"
// command of the shell's modules and plugins, and on which paths and URLs.
// The table is fixed when the application is built; the authority checks
// every plugin call of a page against it. Other command names are the back
// end's own and pass unchecked (the dispatcher answers a name it does not
// know).

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "utils/result.h"

namespace app_context {

// One bit per window label.
enum Window : unsigned {
    kMain = 1u << 0,         // "main"
    kFloatPanel = 1u << 1,   // "float-panel"
    kPreview = 1u << 2,      // "preview"
    kReview = 1u << 3,       // "review"
    kPick = 1u << 4,         // "pick"
    kEveryWindow = (1u << 5) - 1,
};

// The bit of a label; 0 for a label that names none of the five windows.
unsigned window_of(std::string_view label);

// Commands of one module granted to a set of windows, with the scope
// patterns that come with the grant (paths for "fs", URLs for "opener").
struct GrantRow {
    std::string_view module;    // "window", "keyhook", "opener", …
    std::string_view commands;  // blank-separated: "set_position start_dragging"
    unsigned windows;
    std::span<const std::string_view> allow = {};
    std::span<const std::string_view> deny = {};
};

// A module's scope that applies to every grant of its commands.
struct ModuleScope {
    std::string_view module;
    std::span<const std::string_view> allow;
    std::span<const std::string_view> deny = {};
};

struct GrantTable {
    std::span<const GrantRow> rows;
    std::span<const ModuleScope> scopes;
};

// The application's grants.
const GrantTable& window_grants();

// Whether the opener's own URL scope (mailto:, tel:, http:// and https://
// addresses; the scheme in any letter case) admits the URL.
bool opener_scope_allows(std::string_view url);

// Where a path variable of a scope pattern points ("APPDATA",
// "APPLOCALDATA", "RESOURCE", "TEMP"); none: the variable matches nothing.
using PathVariables = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

class CommandAuthority {
public:
    CommandAuthority(const GrantTable& table, PathVariables variables);

    // Whether the window of that label may make the call (args: the call's
    // argument object; null when it has none or is not JSON). Refusals:
    // "Command <name> not allowed by ACL", "forbidden path: <path>",
    // "Not allowed to open url <url>". Any thread.
    utils::Result<void> check(std::string_view window_label, std::string_view command, const json::Value& args) const;

    // The full names of the commands the window may call, sorted.
    std::vector<std::string> commands_of(std::string_view window_label) const;

private:
    struct Entry {
        unsigned windows = 0;
        // Per window bit: the patterns of the grants that reach it.
        std::map<unsigned, std::vector<std::string_view>> allow, deny;
    };

    std::map<std::string, Entry, std::less<>> commands_;
    std::span<const ModuleScope> scopes_;
    PathVariables variables_;
};

}  // namespace app_context
