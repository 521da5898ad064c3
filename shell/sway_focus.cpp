#include "shell/sway_focus.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "utils/text.h"

namespace shell {

namespace {

constexpr const char* kSwaymsg = "swaymsg";
constexpr std::chrono::milliseconds kIpcTimeout{2000};

std::string text_member(const json::Value& node, std::string_view key) {
    const json::Value* value = json::find_member(node, key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// A window: a node with a process.
std::optional<SwayView> view_of(const json::Value& node) {
    const json::Value* pid = json::find_member(node, "pid");
    if (pid == nullptr || !pid->is_unsigned() || pid->as_unsigned() == 0 || pid->as_unsigned() > INT32_MAX) {
        return std::nullopt;
    }
    SwayView view;
    view.pid = static_cast<std::int32_t>(pid->as_unsigned());
    if (const std::string app_id = text_member(node, "app_id"); !app_id.empty()) {
        view.window_class = {app_id, app_id};
    } else if (const json::Value* properties = json::find_member(node, "window_properties");
               properties != nullptr && properties->is_object()) {
        view.window_class = {text_member(*properties, "instance"), text_member(*properties, "class")};
    }
    return view;
}

// Depth first through "nodes" and "floating_nodes"; the first node match takes.
template <class Match>
const json::Value* find_node(const json::Value& node, const Match& match) {
    if (!node.is_object()) return nullptr;
    if (match(node)) return &node;
    for (const char* children : {"nodes", "floating_nodes"}) {
        const json::Value* list = json::find_member(node, children);
        if (list == nullptr || !list->is_array()) continue;
        for (const auto& child : list->as_array()) {
            if (const json::Value* found = find_node(child, match)) return found;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<SwayView> focused_sway_view(const json::Value& tree) {
    const json::Value* focused = find_node(tree, [](const json::Value& node) {
        const json::Value* flag = json::find_member(node, "focused");
        return flag != nullptr && flag->is_bool() && flag->as_bool();
    });
    return focused != nullptr ? view_of(*focused) : std::nullopt;
}

std::optional<SwayView> sway_view_of(const json::Value& tree, std::int32_t pid) {
    const json::Value* found = find_node(tree, [pid](const json::Value& node) {
        const auto view = view_of(node);
        return view && view->pid == pid;
    });
    return found != nullptr ? view_of(*found) : std::nullopt;
}

bool SwayFocus::probe(process::CommandRunner& runner) {
    auto ended = runner.run(kSwaymsg, {"-t", "get_version"}, {.timeout = kIpcTimeout});
    return ended && ended->status == 0;
}

utils::Result<json::Value> SwayFocus::tree() {
    auto ended = runner_.run(kSwaymsg, {"-t", "get_tree"}, {.timeout = kIpcTimeout});
    if (!ended) return std::move(ended).take_error();
    if (ended->status != 0) {
        std::string said(utils::trim_whitespace(ended->errors));
        return utils::fail(fmt::format("swaymsg: {}", said.empty() ? fmt::format("exit status {}", ended->status) : said));
    }
    auto parsed = json::parse(ended->output);
    if (!parsed) return utils::fail(fmt::format("swaymsg's tree is not JSON: {}", parsed.error()));
    return std::move(*parsed);
}

utils::Result<std::optional<platform::WindowClass>> SwayFocus::active_window_class() {
    auto got = tree();
    if (!got) return std::move(got).take_error();
    const auto view = focused_sway_view(*got);
    if (!view) return std::optional<platform::WindowClass>();
    return std::optional<platform::WindowClass>(view->window_class);
}

std::optional<std::int32_t> SwayFocus::active_window_pid() {
    auto got = tree();
    if (!got) return std::nullopt;
    const auto view = focused_sway_view(*got);
    if (!view) return std::nullopt;
    return view->pid;
}

std::optional<std::string> SwayFocus::application_id(std::int32_t pid) {
    if (auto got = tree()) {
        if (const auto view = sway_view_of(*got, pid)) {
            if (!view->window_class.name.empty()) return view->window_class.name;
            if (!view->window_class.instance.empty()) return view->window_class.instance;
        }
    }
    std::error_code error;
    const auto executable = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
    if (error || executable.filename().empty()) return std::nullopt;
    return executable.filename().string();
}

bool SwayFocus::activate_application(std::int32_t pid) {
    if (pid <= 0) return false;
    auto ended = runner_.run(kSwaymsg, {fmt::format("[pid={}]", pid), "focus"}, {.timeout = kIpcTimeout});
    if (!ended || ended->status != 0) return false;
    auto answers = json::parse(ended->output);
    if (!answers || !answers->is_array() || answers->as_array().empty()) return false;
    for (const auto& answer : answers->as_array()) {
        const json::Value* success = json::find_member(answer, "success");
        if (success == nullptr || !success->is_bool() || !success->as_bool()) return false;
    }
    return true;
}

}  // namespace shell
