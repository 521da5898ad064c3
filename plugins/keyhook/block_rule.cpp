#include "plugins/keyhook/block_rule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"

namespace keyhook {

namespace {

constexpr std::string_view kTarget = "keyhook";

struct Alias {
    std::string_view from;
    std::string_view to;
};

constexpr std::array<Alias, 12> kModifierAliases = {{
    {"ctrl", "Ctrl"},
    {"leftctrl", "LeftCtrl"},
    {"rightctrl", "RightCtrl"},
    {"alt", "Alt"},
    {"leftalt", "LeftAlt"},
    {"rightalt", "RightAlt"},
    {"shift", "Shift"},
    {"leftshift", "LeftShift"},
    {"rightshift", "RightShift"},
    {"win", "Windows"},
    {"leftwin", "LeftWindows"},
    {"rightwin", "RightWindows"},
}};

constexpr std::array<Alias, 11> kPunctuation = {{
    {".", "Period"},
    {"/", "Slash"},
    {",", "Comma"},
    {";", "Semicolon"},
    {"=", "Equal"},
    {"-", "Minus"},
    {"`", "Backquote"},
    {"[", "BracketLeft"},
    {"]", "BracketRight"},
    {"\\", "Backslash"},
    {"'", "Quote"},
}};

// The process's rule; both commands hold the lock for their whole update.
std::mutex rule_mutex;
ShortcutBlockRule SHORTCUT_BLOCK_RULE;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Every piece between "+" signs, empty ones included.
std::vector<std::string> key_names(std::string_view shortcut) {
    std::vector<std::string> names;
    for (std::size_t start = 0;;) {
        const std::size_t plus = shortcut.find('+', start);
        names.push_back(normalize_key_name(trimmed(shortcut.substr(start, plus - start))));
        if (plus == std::string_view::npos) return names;
        start = plus + 1;
    }
}

std::string quoted_set(const std::set<std::string>& names) {
    std::string out = "{";
    for (const auto& name : names) {
        if (out.size() > 1) out += ", ";
        out += fmt::format("\"{}\"", name);
    }
    return out + "}";
}

}  // namespace

std::string normalize_key_name(std::string_view name) {
    const std::string lowered = lower(name);
    for (const auto& alias : kModifierAliases) {
        if (lowered == alias.from) return std::string(alias.to);
    }
    if (name.size() == 1) {
        for (const auto& mark : kPunctuation) {
            if (name == mark.from) return std::string(mark.to);
        }
        const auto c = static_cast<unsigned char>(name.front());
        if (std::isdigit(c) != 0) return "Digit" + std::string(name);
        if (std::isalpha(c) != 0) return std::string("Key") + static_cast<char>(std::toupper(c));
    }
    return std::string(name);
}

void set_shortcut_block(const std::vector<std::string>& shortcuts) {
    const auto log = logging::logger(kTarget);
    std::lock_guard lock(rule_mutex);
    ShortcutBlockRule& rule = SHORTCUT_BLOCK_RULE;
    rule.clear();
    for (const auto& shortcut : shortcuts) {
        log->info("[Keyhook] Processing shortcut: {}", shortcut);
        std::vector<std::string> names = key_names(shortcut);
        if (names.size() == 1) {
            log->info("[Keyhook] Single key: {} -> block directly", names.front());
            rule.insert_or_assign(std::move(names.front()), std::set<std::string>{});
            continue;
        }
        std::string main_key = std::move(names.back());
        names.pop_back();
        std::set<std::string> modifiers(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
        log->info("[Keyhook] Combo: {} + {} -> block {} when modifiers pressed", main_key, quoted_set(modifiers),
                  main_key);
        rule.insert_or_assign(std::move(main_key), std::move(modifiers));
    }
    log->info("[Keyhook] Shortcut block updated: {} shortcuts registered", rule.size());
}

void clear_block_rule() {
    std::lock_guard lock(rule_mutex);
    SHORTCUT_BLOCK_RULE.clear();
    logging::logger(kTarget)->debug("Shortcut block rule cleared");
}

ShortcutBlockRule shortcut_block_rule() {
    std::lock_guard lock(rule_mutex);
    return SHORTCUT_BLOCK_RULE;
}

}  // namespace keyhook
