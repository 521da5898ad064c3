/*
 * Takes a command call from the grant check to its answer. handle_call checks the grants first,
 * then offers the call to the plugin table and after that to the command table; a table that does
 * not know the name leaves the call whole, so the next step can still answer it. invoke_handler
 * picks the thread by the entry's kind, and run_call turns the body's result or exception into one
 * answer.
 */
#include "dispatcher/dispatcher.h"

#include <exception>
#include <new>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dispatcher/arguments.h"
#include "dispatcher/table.h"

namespace dispatcher {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

void run_call(Context& context, const CommandEntry& entry, CommandCall& call) {
    // Only a starting value: the body's result or one of the catches replaces it before it is
    // sent.
    Answer answer = utils::fail(std::string());
    try {
        const Arguments arguments(call.payload);
        Invocation invocation{context, entry, call.window};
        answer = entry.run(invocation, arguments);
    } catch (const std::bad_alloc&) {
        spdlog::error("[Dispatcher] command {} failed: out of memory", entry.name);
        answer = utils::fail(fmt::format("command {} failed: out of memory", entry.name));
    } catch (const std::exception& error) {
        spdlog::error("[Dispatcher] command {} failed: {}", entry.name, error.what());
        answer = utils::fail(fmt::format("command {} failed: {}", entry.name, error.what()));
    } catch (...) {
        spdlog::error("[Dispatcher] command {} failed: unknown exception", entry.name);
        answer = utils::fail(fmt::format("command {} failed: unknown exception", entry.name));
    }
    if (call.respond) call.respond(std::move(answer));
}

void PluginTable::add(std::string name, Handler handler) {
    std::lock_guard lock(mutex_);
    plugins_.insert_or_assign(std::move(name), std::move(handler));
}

bool PluginTable::invoke(CommandCall& call) const {
    std::string_view name = call.name;
    if (!name.starts_with(kPluginPrefix)) return false;
    name.remove_prefix(kPluginPrefix.size());
    const std::size_t bar = name.find('|');
    if (bar == std::string_view::npos) return false;
    Handler handler;
    {
        // The lock covers the lookup alone. The handler is copied out and runs unlocked, so it may
        // itself use this table without a deadlock.
        std::lock_guard lock(mutex_);
        const auto found = plugins_.find(name.substr(0, bar));
        if (found == plugins_.end()) return false;
        handler = found->second;
    }
    // "plugin:opener|open_url" looks up "opener" and hands the handler "open_url".
    return handler(name.substr(bar + 1), call);
}

bool invoke_handler(Context& context, CommandCall& call) {
    const CommandEntry* entry = find_command(call.name);
    if (entry == nullptr) return false;
    if (entry->kind == Kind::async) {
        // The call moves into the task, so the caller's copy is spent once true is returned. The
        // entry pointer stays valid because the table is static.
        context.tasks.spawn([&context, entry, call = std::move(call)]() mutable { run_call(context, *entry, call); });
    } else if (context.main_thread.is_main_thread()) {
        run_call(context, *entry, call);
    } else {
        context.main_thread.post([&context, entry, call = std::move(call)]() mutable { run_call(context, *entry, call); });
    }
    return true;
}

void handle_call(Context& context, CommandCall call) {
    const std::string label = call.window ? call.window->label() : std::string();
    if (context.grants) {
        if (auto allowed = context.grants(label, call.name, call.payload); !allowed) {
            if (call.respond) call.respond(std::move(allowed).take_error());
            return;
        }
    }
    if (context.plugins.invoke(call)) return;
    if (invoke_handler(context, call)) return;
    if (call.respond) call.respond(utils::fail(fmt::format("Command {} not found", call.name)));
}

}  // namespace dispatcher
