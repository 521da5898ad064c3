#pragma once
// The back end's handle on the microphone. Each open starts one capture
// worker thread that plays the default input device's stream, turns every
// block into mono float samples for the chunk queue and runs the audio
// loop until close. The handle reaches the loop only through the command
// queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio_loop.h"
#include "audio/capture_messages.h"
#include "audio/input_device.h"
#include "audio/vad.h"
#include "utils/result.h"

namespace audio::capture {

// The loop a capture worker runs once its stream plays: run_consumer over
// its context, or a stand-in. Runs until the loop ends.
using Consumer =
    std::function<void(std::uint32_t device_rate, vad::SharedDetector, ChunkReceiver, CmdReceiver, PausedFlag)>;

// run_consumer with that context and those waits.
Consumer consumer_of(LoopContext context, LoopTiming timing = {});

// Builds the capture's detector from the Silero model file.
using DetectorFactory =
    std::function<utils::Result<std::unique_ptr<vad::VoiceActivityDetector>>(const std::string& model_path)>;

// The Silero model (thresholds 0.5 and 0.35) under the smoothing detector
// (prefill 8, onset 2, hangover 10, 2 at High).
utils::Result<std::unique_ptr<vad::VoiceActivityDetector>> make_silero_detector(const std::string& model_path);

// How captures are made: where the default device comes from, and the
// stand-ins tests give for the detector and the loop (empty: the Silero
// detector, and the audio loop over the application).
struct CaptureSetup {
    std::shared_ptr<input::InputHost> host;
    DetectorFactory make_detector;
    Consumer loop;
};

class AudioCapture {
public:
    // Loads the detector (on the caller's thread); touches no device. A
    // detector failure is "Failed to create SileroVad: {}".
    static utils::Result<std::unique_ptr<AudioCapture>> create(std::shared_ptr<input::InputHost> host,
                                                              Consumer loop, const std::string& model_path,
                                                              const DetectorFactory& make_detector = {});

    // Closes first.
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Starts the worker and waits for its start-up report; does nothing
    // when already open. A failure leaves the handle closed.
    utils::Result<void> open();
    // Sends Start; does nothing on a closed handle.
    utils::Result<void> start(const std::string& scene_id);
    // Sends Stop and waits for the loop's answer. A closed handle answers
    // an empty, complete reply at once.
    utils::Result<StopReply> stop();
    // Sends Shutdown and joins the worker; always succeeds. The detector stays.
    utils::Result<void> close();

    bool is_open() const { return worker_.has_value(); }
    // Present from a successful open until close.
    const std::optional<CmdSender>& cmd_tx() const { return cmd_tx_; }
    const vad::SharedDetector& detector() const { return vad_; }

private:
    AudioCapture(std::shared_ptr<input::InputHost> host, Consumer loop, vad::SharedDetector detector);

    std::shared_ptr<input::InputHost> host_;
    Consumer loop_;
    std::optional<CmdSender> cmd_tx_;
    std::optional<std::thread> worker_;
    vad::SharedDetector vad_;
};

}  // namespace audio::capture
