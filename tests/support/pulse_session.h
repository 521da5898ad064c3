// A PulseAudio server of a test's own: a private runtime folder, a null
// sink whose monitor is the default source, and an ALSA configuration
// whose default device is that server (through the pulse plugin), so a
// PortAudio stream records what paplay plays into the sink. The machine's
// own audio set-up is never touched.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

class PulseSession {
public:
    enum class Source {
        // The null sink's monitor: what paplay plays. While nothing plays
        // the sink renders in blocks of about 2 s (see play_silence).
        sink_monitor,
        // A generated tone that delivers as a microphone does, period by period.
        sine,
    };

    // Starts the server; started() tells whether it came up, error() why not.
    explicit PulseSession(Source source = Source::sink_monitor);
    ~PulseSession();
    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    bool started() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // "NAME=value" entries that point a program (and ALSA in this
    // process, through enter()) at the server.
    std::vector<std::string> variables() const;
    void enter() const;

    // Speaks the sentence with espeak-ng into a WAV file and plays it into
    // the null sink with paplay; returns once playback has ended. False when
    // either tool failed.
    bool play_speech(const std::string& sentence) const;

    // Plays silence into the null sink with a 10 ms latency until the
    // session ends, as a desktop where something plays: the sink then
    // renders, and its monitor delivers, in small blocks.
    bool play_silence();

private:
    std::string folder_;
    std::string socket_;
    std::string error_;
    pid_t server_ = -1;
    pid_t player_ = -1;
};

}  // namespace test_support
