#pragma once
// The shortcut block rule: for each registered scene shortcut, the key it
// ends on and the modifiers held with it. Kept and logged only; the tap is
// listen-only and never reads it.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace keyhook {

// Main key name → modifier names; an empty set is a single-key shortcut.
using ShortcutBlockRule = std::map<std::string, std::set<std::string>>;

// Replaces the whole rule with the parsed shortcut texts (a later text with
// the same main key replaces the earlier entry).
void set_shortcut_block(const std::vector<std::string>& shortcuts);

// Empties the rule.
void clear_block_rule();

// A copy of the rule as it stands.
ShortcutBlockRule shortcut_block_rule();

// The key name of one piece of a shortcut text: modifier aliases ("ctrl",
// "leftwin", … in any case), a single letter → "KeyX", a digit → "DigitN",
// punctuation → its name; anything else unchanged.
std::string normalize_key_name(std::string_view name);

}  // namespace keyhook
