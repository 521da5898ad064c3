/*
 * Serves the opener plugin's one operation in two stages. The address is read and checked on the
 * calling thread, so a bad request is answered at once; the launch, which may block for the length
 * of the wait, goes to the task pool together with the responder. Each path answers the call once.
 */
#include "dispatcher/opener_plugin.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app_context/grants.h"
#include "logging/logging.h"

namespace dispatcher {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "dispatcher::opener";
// How long the opener may take to refuse an address; one still running
// then (a browser started in the foreground) has taken it.
constexpr auto kRefusalWait = 2s;

// Gives the first member of that key, or null for a missing key or a value that is no object. The
// pointer borrows from the object, which must outlive it.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    for (const auto& entry : object.as_object()) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

// Blanks and control characters never stand in an address.
bool plain(std::string_view url) {
    // The cast matters: a plain char may be signed, and UTF-8 bytes from 0x80 up would then
    // compare as negative and count as control characters.
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

utils::Result<std::string> url_of(const Payload& payload) {
    const auto* text = std::get_if<std::string>(&payload);
    auto args = text ? json::parse(*text) : utils::Result<json::Value>(utils::fail("not JSON"));
    if (!args || !args->is_object()) return utils::fail("plugin:opener|open_url needs an argument object");
    const json::Value* url = member(*args, "url");
    if (url == nullptr || !url->is_string()) return utils::fail("plugin:opener|open_url needs a url");
    // An explicit null counts as absent; any other value of "with" is refused rather than ignored.
    if (const json::Value* with = member(*args, "with"); with != nullptr && !with->is_null()) {
        return utils::fail("plugin:opener|open_url: opening with a chosen program is not supported");
    }
    const std::string& given = url->as_string();
    if (!app_context::opener_scope_allows(given) || !plain(given)) {
        return utils::fail(fmt::format("Not allowed to open url {}", given));
    }
    return given;
}

Answer open_url(process::ProcessRunner& runner, const std::string& url) {
    const auto log = logging::logger(kTarget);
    // The address itself may carry a sign-in's state: only its scheme is logged.
    const std::string scheme = url.substr(0, url.find(':'));
    log->info("[Opener] opening a {} address with {}", scheme, kUrlOpener);
    auto ended = runner.spawn_and_wait_for(std::string(kUrlOpener), {url}, kRefusalWait);
    if (!ended) {
        log->warn("[Opener] {} cannot be started: {}", kUrlOpener, ended.error());
        return utils::fail(fmt::format("Failed to open url {}: {} cannot be started: {}", url, kUrlOpener, ended.error()));
    }
    // There are two layers here: the outer result fails when the program could not be started, and
    // the inner value is empty while it still runs after the wait. Only a known, non-zero status
    // is an error.
    if (*ended && **ended != 0) {
        log->warn("[Opener] {} ended with status {}", kUrlOpener, **ended);
        return utils::fail(fmt::format("Failed to open url {}: {} ended with status {}", url, kUrlOpener, **ended));
    }
    return json::Value();
}

}  // namespace

PluginTable::Handler opener_plugin(Context& context) {
    return [&context](std::string_view command, CommandCall& call) {
        if (command != "open_url") return false;
        auto url = url_of(call.payload);
        if (!url) {
            if (call.respond) call.respond(std::move(url).take_error());
            return true;
        }
        // The opener may take a moment to refuse: never on the caller's thread.
        context.tasks.spawn([&runner = context.runner, url = std::move(*url), respond = std::move(call.respond)] {
            auto answer = open_url(runner, url);
            if (respond) respond(std::move(answer));
        });
        return true;
    };
}

}  // namespace dispatcher
