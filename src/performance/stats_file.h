#pragma once
// The file of a speed-statistics tracker: a JSON object of entries by key,
// read once when the tracker is made and rewritten whole after each sample.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"
#include "locks/mutex.h"

namespace performance {

// The wall clock the trackers stamp entries with; injectable for tests.
using Clock = std::function<std::chrono::system_clock::time_point()>;

Clock system_clock();

// Whole seconds since 1970-01-01 UTC; 0 before that.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

class StatsFile {
public:
    // tag: the log lines' component tag ("[Performance]"). An empty path is
    // no file: nothing is read or written.
    StatsFile(std::filesystem::path path, std::string tag);

    const std::filesystem::path& path() const { return path_; }

    // The entries of the file. A missing file gives none; a file that exists
    // but cannot be read, is not UTF-8 or does not parse also gives none, and
    // is moved aside by the next save instead of being written over.
    template <class Entry>
    std::map<std::string, Entry> load() {
        const auto text = read_text();
        if (!text) return {};
        auto parsed = json::from_text<std::map<std::string, Entry>>(*text);
        if (!parsed) {
            unreadable_ = true;
            return {};
        }
        return std::move(*parsed);
    }

    // Replaces the file with the entries as pretty JSON (no final newline),
    // creating its folder. Failures are ignored: the next save catches up.
    template <class Entry>
    void save(const std::map<std::string, Entry>& entries) {
        write(json::to_pretty(entries));
    }

private:
    std::optional<std::string> read_text();
    void write(std::string_view text);
    // Moves an unreadable file to <name>.bad once; false when it stays.
    bool set_aside();

    std::filesystem::path path_;
    std::string tag_;
    bool unreadable_ = false;
};

// The state behind a tracker's lock: its file, the entries by key and the
// clock that stamps them.
template <class Entry>
struct TrackerState {
    StatsFile file;
    std::map<std::string, Entry> stats;
    Clock clock;
};

// The shared part of a tracker handle: every copy works on one state behind
// one mutex, made from the file once. A poisoned mutex gives none and an
// empty map.
template <class Entry>
class SharedStats {
public:
    using Map = std::map<std::string, Entry>;
    using Mutex = locks::Mutex<TrackerState<Entry>>;

    SharedStats(std::filesystem::path path, std::string tag, Clock clock) {
        StatsFile file(std::move(path), std::move(tag));
        Map stats = file.load<Entry>();
        state_ = std::make_shared<Mutex>(TrackerState<Entry>{std::move(file), std::move(stats), std::move(clock)});
    }

    std::optional<Entry> find(const std::string& key) const {
        auto state = state_->lock();
        if (!state) return std::nullopt;
        const auto found = (*state)->stats.find(key);
        if (found == (*state)->stats.end()) return std::nullopt;
        return found->second;
    }

    Map all() const {
        auto state = state_->lock();
        if (!state) return {};
        return (*state)->stats;
    }

    Mutex& mutex() const { return *state_; }

private:
    std::shared_ptr<Mutex> state_;
};

}  // namespace performance
