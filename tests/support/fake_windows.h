// Windows for tests: each request is carried out at once and recorded;
// any request can be made to fail with a given shell error. Header only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"

namespace test_support {

// A window held in plain public fields that a test can preset or read. Apart from label(), the
// overrides go through request(), which logs the name and then fails or applies the change, so
// queries such as is_visible() show up in requests() and can be refused too.
class FakeWindow : public platform::Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    utils::Result<void> show() override {
        return request("show", [&] {
            visible = true;
            in_front = true;
        });
    }
    utils::Result<void> hide() override {
        return request("hide", [&] {
            visible = false;
            in_front = false;
        });
    }
    utils::Result<void> set_focus() override { return request("focus", [&] { focused = true; }); }
    utils::Result<void> unminimize() override { return request("unminimize", [&] { minimized = false; }); }
    utils::Result<bool> is_visible() override {
        // A query changes nothing, so its step is empty and the call serves the record and the
        // refusal. The refusal arrives as a Result<void>, whose error is moved into the
        // Result<bool>.
        if (auto refused = request("is_visible", [] {}); !refused) return std::move(refused).take_error();
        return visible;
    }
    utils::Result<platform::PhysicalPosition> outer_position() override {
        if (auto refused = request("outer_position", [] {}); !refused) return std::move(refused).take_error();
        return position;
    }
    utils::Result<platform::PhysicalSize> outer_size() override {
        if (auto refused = request("outer_size", [] {}); !refused) return std::move(refused).take_error();
        // set_size() stores logical units but this answers in physical pixels, and the cast drops
        // the fraction: a logical width of 801 at scale factor 1.5 is 1201.5 and comes back as
        // 1201.
        return platform::PhysicalSize{static_cast<std::uint32_t>(size.width * scale_factor),
                                      static_cast<std::uint32_t>(size.height * scale_factor)};
    }
    utils::Result<void> set_size(platform::LogicalSize logical) override {
        return request("set_size", [&] { size = logical; });
    }
    utils::Result<void> set_position(platform::PhysicalPosition physical) override {
        return request("set_position", [&] { position = physical; });
    }
    utils::Result<void> minimize() override { return request("minimize", [&] { minimized = true; }); }
    utils::Result<void> maximize() override { return request("maximize", [&] { maximized = true; }); }
    utils::Result<void> unmaximize() override { return request("unmaximize", [&] { maximized = false; }); }
    utils::Result<bool> is_maximized() override {
        if (auto refused = request("is_maximized", [] {}); !refused) return std::move(refused).take_error();
        return maximized;
    }
    // Closing hides the window but leaves it registered, so FakeWindows::find() still returns it
    // until FakeWindows::close() drops the entry.
    utils::Result<void> close() override {
        return request("close", [&] {
            visible = false;
            in_front = false;
        });
    }
    utils::Result<void> start_dragging() override { return request("start_dragging", [] {}); }
    utils::Result<std::optional<platform::Monitor>> primary_monitor() override {
        if (auto refused = request("primary_monitor", [] {}); !refused) return std::move(refused).take_error();
        return monitor;
    }

    // The requests made, by name ("show", "focus", …), in order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Makes every later request of that name fail with the shell's text.
    void refuse(const std::string& request_name, const std::string& shell_error) {
        std::lock_guard lock(mutex_);
        // The key must be the text given to request(), which can differ from the method's name:
        // set_focus() asks as "focus". The refusal lasts as long as the window; refusing the same
        // name again replaces its text.
        refusals_[request_name] = shell_error;
    }

    bool visible = false;
    bool in_front = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    platform::PhysicalPosition position;
    platform::LogicalSize size;
    double scale_factor = 1.0;
    std::optional<platform::Monitor> monitor;

private:
    // The name is recorded before the refusal check, so refused calls are listed too, but apply is
    // skipped and the state stays as it was. apply runs with the non-recursive mutex_ held, so it
    // must not call back into request().
    template <class F>
    utils::Result<void> request(const std::string& name, F&& apply) {
        std::lock_guard lock(mutex_);
        requests_.push_back(name);
        if (const auto refused = refusals_.find(name); refused != refusals_.end()) return utils::fail(refused->second);
        apply();
        return {};
    }

    std::string label_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::map<std::string, std::string> refusals_;
};

class FakeWindows : public platform::Windows {
public:
    // The window of that label, made on first use.
    std::shared_ptr<FakeWindow> add(const std::string& label) {
        std::lock_guard lock(mutex_);
        auto& window = windows_[label];
        // operator[] leaves a null pointer under a new label, which marks it for creation; a known
        // label gives back the same window with its state.
        if (!window) window = std::make_shared<FakeWindow>(label);
        return window;
    }
    void close(const std::string& label) {
        std::lock_guard lock(mutex_);
        // Only the map's reference goes: a test still holding the pointer can read the window's
        // record, and a later add() of the label starts a fresh one.
        windows_.erase(label);
    }
    std::shared_ptr<platform::Window> find(std::string_view label) override {
        std::lock_guard lock(mutex_);
        const auto found = windows_.find(std::string(label));
        if (found == windows_.end()) return nullptr;
        return found->second;
    }
    // Records the window record and its folder and adds the window, unless
    // create_error is set.
    utils::Result<std::shared_ptr<platform::Window>> create(const platform::WindowSpec& spec,
                                                            const std::filesystem::path& data_dir) override {
        {
            // The inner scope releases mutex_ before add() locks it again, which would otherwise
            // deadlock. The attempt is stored before create_error is checked, so failed creations
            // are in created as well.
            std::lock_guard lock(mutex_);
            created.emplace_back(spec, data_dir);
            if (create_error) return utils::fail(*create_error);
        }
        std::shared_ptr<platform::Window> window = add(spec.label);
        return window;
    }

    std::optional<std::string> create_error;
    std::vector<std::pair<platform::WindowSpec, std::filesystem::path>> created;

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
};

}  // namespace test_support
