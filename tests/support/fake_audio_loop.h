// A stand-in for the audio loop of a capture worker: it notes every command
// and chunk, answers Stop with a scripted reply and ends at Shutdown (or at
// once, when told). Header only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture.h"

namespace test_support {

// The state sits in a Shared block owned by shared_ptr, so a loop started from consumer() may
// outlive this object. The test's thread and the loop's thread meet only under that block's mutex,
// and the wait functions sleep on its condition variable, which the loop signals as it records.
class FakeAudioLoop {
    struct Shared;

    template <class Fn>
    void with(Fn fn) {
        // fn runs with the mutex held and the mutex is not recursive, so fn must not call back
        // into this object.
        std::lock_guard lock(shared_->mutex);
        fn(*shared_);
    }
    // The plain auto return type drops references, so the caller gets a copy made under the lock.
    template <class Fn>
    auto read(Fn fn) const {
        std::lock_guard lock(shared_->mutex);
        return fn(*shared_);
    }

public:
    FakeAudioLoop() : shared_(std::make_shared<Shared>()) {}

    // Each call of the returned function is one run: rate and paused take the newest run's values,
    // while commands and chunks pile up across runs.
    audio::capture::Consumer consumer() const {
        return [shared = shared_](std::uint32_t rate, audio::vad::SharedDetector, audio::capture::ChunkReceiver chunks,
                                  audio::capture::CmdReceiver commands, audio::capture::PausedFlag paused) {
            {
                // The inner block frees the mutex before run(), which locks it again for itself.
                std::lock_guard lock(shared->mutex);
                ++shared->runs;
                shared->rate = rate;
                shared->paused = paused;
                shared->changed.notify_all();
                // Tested after the run has been counted, so wait_runs also sees a loop that ends
                // at once.
                if (shared->end_at_once) return;
            }
            run(*shared, chunks, commands);
        };
    }

    // The next Stops' answer; drop_stop_reply: Stop is never answered.
    void reply_with(audio::capture::StopReply reply) { with([&](Shared& s) { s.reply = std::move(reply); }); }
    // Stays in force from then on: a later reply_with changes the reply but does not bring the
    // answers back.
    void drop_stop_reply() { with([](Shared& s) { s.drop_reply = true; }); }
    // The loop ends as soon as it runs.
    void end_at_once(bool at_once = true) { with([&](Shared& s) { s.end_at_once = at_once; }); }

    // "Start:<scene>", "Stop", "Cancel", "Shutdown", "SetStreamingMode:true|false".
    std::vector<std::string> commands() const { return read([](const Shared& s) { return s.commands; }); }
    std::vector<audio::capture::AudioChunk> chunks() const { return read([](const Shared& s) { return s.chunks; }); }
    int runs() const { return read([](const Shared& s) { return s.runs; }); }
    std::uint32_t rate() const { return read([](const Shared& s) { return s.rate; }); }
    audio::capture::PausedFlag paused() const { return read([](const Shared& s) { return s.paused; }); }

    // Until that many loops have begun (at most 10 s).
    bool wait_runs(int count) const {
        std::unique_lock lock(shared_->mutex);
        // The condition is tested before sleeping, so runs begun before this call count too; false
        // means the time ran out.
        return shared_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return shared_->runs >= count; });
    }

    // Until the loop has taken that many commands (at most 10 s).
    bool wait_commands(std::size_t count) const {
        std::unique_lock lock(shared_->mutex);
        // Counts from the first command ever noted, so to wait for one more, pass the present
        // total plus one.
        return shared_->changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return shared_->commands.size() >= count; });
    }

    // Until the loop holds that many chunks (at most 10 s).
    bool wait_chunks(std::size_t count) const {
        std::unique_lock lock(shared_->mutex);
        return shared_->changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return shared_->chunks.size() >= count; });
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> commands;
        std::vector<audio::capture::AudioChunk> chunks;
        audio::capture::StopReply reply;
        audio::capture::PausedFlag paused;
        std::uint32_t rate = 0;
        int runs = 0;
        bool drop_reply = false;
        bool end_at_once = false;
    };

    static void run(Shared& shared, audio::capture::ChunkReceiver& chunks, audio::capture::CmdReceiver& commands) {
        using audio::capture::Cmd;
        while (true) {
            // Empties the queue before looking at commands. A chunk that comes in during the
            // command wait below is noted after that command, so the two lists say nothing sure
            // about their order relative to each other.
            while (true) {
                auto chunk = chunks.try_recv();
                // An empty outer or inner value merely ends the draining; only the command side
                // decides when the loop ends.
                if (!chunk || !*chunk) break;
                std::lock_guard lock(shared.mutex);
                shared.chunks.push_back(std::move(**chunk));
                shared.changed.notify_all();
            }
            // The short wait bounds how long a new chunk lies unread while no command comes. An
            // empty outer value ends the loop, an empty inner one goes back to the chunks.
            auto command = commands.recv_timeout(std::chrono::milliseconds(2));
            if (!command) return;
            if (!*command) continue;
            std::unique_lock lock(shared.mutex);
            // Notifying ahead of the push works because the mutex stays held to the end of the
            // pass: a woken waiter cannot test its condition until the command is in the list.
            shared.changed.notify_all();  // for the command noted below
            auto& value = (*command)->value;
            if (auto* start = std::get_if<Cmd::Start>(&value)) {
                shared.commands.push_back("Start:" + start->scene_id);
            } else if (auto* mode = std::get_if<Cmd::SetStreamingMode>(&value)) {
                shared.commands.push_back(std::string("SetStreamingMode:") + (mode->enabled ? "true" : "false"));
            } else if (auto* stop = std::get_if<Cmd::Stop>(&value)) {
                shared.commands.push_back("Stop");
                // The send's result is dropped, so a failed send does not end the loop.
                if (!shared.drop_reply) (void)stop->reply.send(shared.reply);
            } else if (std::holds_alternative<Cmd::Cancel>(value)) {
                shared.commands.push_back("Cancel");
            } else {
                // Whatever is none of the four kinds above is taken for Shutdown.
                shared.commands.push_back("Shutdown");
                return;
            }
        }
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace test_support
