#pragma once
// The command table: every command the pages can call, with where its body
// runs, the arguments it reads (in reading order) and its body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "dispatcher/call.h"

namespace dispatcher {

struct Context;
class Arguments;
struct CommandEntry;

// sync: inline on the main thread; async: a task on the task pool.
enum class Kind : std::uint8_t { sync, async };

struct ArgSpec {
    std::string_view key;   // camelCase key of the argument object
    std::string_view type;  // "text", "bool", "u32", "u64", "i32", "bytes", "JSON value", "list of …", "struct …"
    bool required = true;   // optional: absent or null reads as absent
};

// A call being answered, as its body sees it.
struct Invocation {
    Context& context;
    const CommandEntry& entry;
    // The calling window; null when the caller is no window's page.
    const std::shared_ptr<platform::Window>& window;
};

// Reads the arguments in table order (the first that cannot be read is the
// answer) and runs the body.
using Runner = Answer (*)(Invocation& call, const Arguments& arguments);

inline constexpr std::size_t kMaxArguments = 6;

struct CommandEntry {
    std::string_view name;
    Kind kind = Kind::sync;
    std::string_view area;  // the feature the body belongs to ("history", "models", …)
    std::array<ArgSpec, kMaxArguments> args{};
    std::uint8_t arg_count = 0;
    Runner run = nullptr;
    bool built = false;  // false: answers "{name}: not available yet" once its arguments read

    std::span<const ArgSpec> arguments() const { return {args.data(), arg_count}; }
};

// Every command, in table order.
std::span<const CommandEntry> commands();

// The command of exactly that name (no case folding, no trimming), or null.
// Allocates nothing.
const CommandEntry* find_command(std::string_view name);

}  // namespace dispatcher
