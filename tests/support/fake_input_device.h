// A scripted audio input for capture tests: a default device or none, its
// configuration, name and a failure at each step; the test plays the
// audio system's thread and pushes blocks through the live stream.
// Header only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/input_device.h"

namespace test_support {

// Each error left at nullopt lets its step succeed; a text makes that step fail with it.
struct FakeDeviceScript {
    bool has_device = true;
    audio::input::InputConfig config{16000, 1, audio::input::kF32};
    std::optional<std::string> config_error = std::nullopt;  // default_input_config fails with it
    std::optional<std::string> name_error = std::nullopt;
    std::optional<std::string> build_error = std::nullopt;
    std::optional<std::string> play_error = std::nullopt;
};

// One device block, of the stream's type.
using FakeBlock = std::variant<std::vector<float>, std::vector<std::int32_t>, std::vector<std::int16_t>>;

// The host, its devices and its streams share one Shared block through shared_ptr, so a stream may
// outlive both the device and the host that led to it.
class FakeInputHost : public audio::input::InputHost {
    struct Shared;

    // Returns by value, so no reference to guarded state leaves the lock.
    template <class Fn>
    auto locked(Fn fn) const {
        std::lock_guard lock(shared_->mutex);
        return fn(*shared_);
    }

public:
    explicit FakeInputHost(FakeDeviceScript script = {}) : shared_(std::make_shared<Shared>()) {
        shared_->script = std::move(script);
    }

    // The lookup is counted even when the script has no device and the answer is null.
    std::unique_ptr<audio::input::InputDevice> default_input_device() override {
        std::lock_guard lock(shared_->mutex);
        ++shared_->lookups;
        if (!shared_->script.has_device) return nullptr;
        return std::make_unique<Device>(shared_);
    }

    void prepare() override {
        std::lock_guard lock(shared_->mutex);
        ++shared_->prepares;
    }

    // Devices already handed out follow the new script too, because they read it at each call. A
    // stream that is already playing goes on.
    void set_script(FakeDeviceScript script) {
        std::lock_guard lock(shared_->mutex);
        shared_->script = std::move(script);
    }

    // Calls the playing stream's data callback with the block; false when
    // no stream plays (at most 5 s waited for one).
    bool push(const FakeBlock& block) {
        // The lock is held through the callback, so the stream cannot be destroyed under it: its
        // destructor needs the same mutex. For the same reason a callback must not call back into
        // this host or destroy the stream, which would deadlock.
        std::unique_lock lock(shared_->mutex);
        if (!shared_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return shared_->playing != nullptr; })) {
            return false;
        }
        Stream* stream = shared_->playing;
        // The callback gets a span of the block's own element type, borrowed for the call. Nothing
        // compares that type with built_format, so the test has to pick the matching one.
        std::visit([&](const auto& samples) { stream->on_data(std::span(samples.data(), samples.size())); }, block);
        return true;
    }

    // Unlike push, does not wait: without a playing stream it returns false at once. The callback
    // runs under the lock here as well.
    bool report_error(const std::string& text) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->playing == nullptr) return false;
        shared_->playing->on_error(text);
        return true;
    }

    int lookups() const { return locked([](const Shared& s) { return s.lookups; }); }
    int prepares() const { return locked([](const Shared& s) { return s.prepares; }); }
    // Grows with each successful build and never drops, whereas streams_alive falls again as
    // streams are destroyed.
    int streams_built() const { return locked([](const Shared& s) { return s.built; }); }
    int streams_alive() const { return locked([](const Shared& s) { return s.alive; }); }
    bool playing() const { return locked([](const Shared& s) { return s.playing != nullptr; }); }
    // The format of the latest successful build; nullopt before the first.
    std::optional<audio::input::SampleFormat> built_format() const {
        return locked([](const Shared& s) { return s.built_format; });
    }

private:
    struct Stream;
    // The mutex guards all the other fields, and changed is notified when a stream starts playing
    // or goes away.
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;
        FakeDeviceScript script;
        // Not owned; the stream clears it in its destructor, so it does not dangle.
        Stream* playing = nullptr;
        int lookups = 0;
        int prepares = 0;
        int built = 0;
        int alive = 0;
        std::optional<audio::input::SampleFormat> built_format;
    };

    struct Stream : audio::input::InputStream {
        Stream(std::shared_ptr<Shared> shared, audio::input::DataCallback data, audio::input::ErrorCallback error)
            : shared(std::move(shared)), on_data(std::move(data)), on_error(std::move(error)) {}
        // Waits for a push in progress. The lock is released at the end of the body, before the
        // shared member goes, so the mutex still exists then even if this stream held the last
        // reference.
        ~Stream() override {
            std::lock_guard lock(shared->mutex);
            --shared->alive;
            // Destroying an older stream must not silence a newer one that has since taken over.
            if (shared->playing == this) shared->playing = nullptr;
            shared->changed.notify_all();
        }
        utils::Result<void> play() override {
            std::lock_guard lock(shared->mutex);
            if (shared->script.play_error) return utils::fail(*shared->script.play_error);
            // The stream played last receives the blocks; a failed play leaves the earlier one in
            // place.
            shared->playing = this;
            shared->changed.notify_all();
            return {};
        }
        std::shared_ptr<Shared> shared;
        audio::input::DataCallback on_data;
        audio::input::ErrorCallback on_error;
    };

    struct Device : audio::input::InputDevice {
        explicit Device(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
        utils::Result<std::string> name() const override {
            std::lock_guard lock(shared->mutex);
            if (shared->script.name_error) return utils::fail(*shared->script.name_error);
            return std::string("Fake Microphone");
        }
        utils::Result<audio::input::InputConfig> default_input_config() const override {
            std::lock_guard lock(shared->mutex);
            if (shared->script.config_error) return utils::fail(*shared->script.config_error);
            return shared->script.config;
        }
        // The requested stream configuration is ignored and the format just recorded. A scripted
        // failure returns before the counts change, so streams_built holds successes alone.
        utils::Result<std::unique_ptr<audio::input::InputStream>> build_input_stream(
            const audio::input::StreamConfig&, audio::input::SampleFormat format, audio::input::DataCallback on_data,
            audio::input::ErrorCallback on_error) override {
            std::lock_guard lock(shared->mutex);
            if (shared->script.build_error) return utils::fail(*shared->script.build_error);
            ++shared->built;
            ++shared->alive;
            shared->built_format = format;
            return std::unique_ptr<audio::input::InputStream>(
                std::make_unique<Stream>(shared, std::move(on_data), std::move(on_error)));
        }
        std::shared_ptr<Shared> shared;
    };

    std::shared_ptr<Shared> shared_;
};

}  // namespace test_support
