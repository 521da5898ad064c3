#include "audio/portaudio_input.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace audio::input {

namespace {

std::string pa_text(PaError error) { return Pa_GetErrorText(error); }

// One reference on the library: PortAudio counts its initialisations.
class Library {
public:
    Library() : error_(Pa_Initialize()) {}
    ~Library() {
        if (error_ == paNoError) Pa_Terminate();
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool ok() const { return error_ == paNoError; }

private:
    PaError error_;
};

// The initialised library with what was learnt of its device list: the
// configuration found for each device, so a later open does not probe the
// formats again. Stale after a failed open: the next lookup reads the list
// afresh once nothing holds this one.
struct Session {
    Library library;
    std::mutex mutex;
    std::map<PaDeviceIndex, InputConfig> configs;
    std::atomic<bool> stale{false};
};

PaSampleFormat pa_format(SampleFormat format) {
    if (format == kI16) return paInt16;
    if (format == kI32) return paInt32;
    return paFloat32;
}

class PortAudioStream : public InputStream {
public:
    PortAudioStream(std::shared_ptr<Session> session, SampleFormat format, std::uint16_t channels,
                    DataCallback on_data, ErrorCallback on_error)
        : session_(std::move(session)),
          format_(format),
          channels_(channels),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    ~PortAudioStream() override {
        if (stream_ == nullptr) return;
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
    }

    utils::Result<void> open(PaDeviceIndex device, std::uint32_t rate) {
        PaStreamParameters input{};
        input.device = device;
        input.channelCount = channels_;
        input.sampleFormat = pa_format(format_);
        input.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
        // 10 ms periods: a capture start waits for the first one, which a
        // period of the library's own choice makes a few hundred ms.
        const unsigned long frames_per_period = std::max<std::uint32_t>(rate / 100, 1);
        const PaError error = Pa_OpenStream(&stream_, &input, nullptr, rate, frames_per_period, paNoFlag,
                                            &PortAudioStream::callback, this);
        if (error != paNoError) {
            stream_ = nullptr;
            return utils::fail(pa_text(error));
        }
        return {};
    }

    utils::Result<void> play() override {
        const PaError error = Pa_StartStream(stream_);
        if (error != paNoError) return utils::fail(pa_text(error));
        return {};
    }

private:
    static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags flags, void* user) {
        auto* self = static_cast<PortAudioStream*>(user);
        if ((flags & paInputOverflow) != 0 && self->on_error_) self->on_error_("input overflow");
        const std::size_t count = input == nullptr ? 0 : frames * self->channels_;
        if (self->format_ == kI16) {
            self->on_data_(std::span<const std::int16_t>(static_cast<const std::int16_t*>(input), count));
        } else if (self->format_ == kI32) {
            self->on_data_(std::span<const std::int32_t>(static_cast<const std::int32_t*>(input), count));
        } else {
            self->on_data_(std::span<const float>(static_cast<const float*>(input), count));
        }
        return paContinue;
    }

    std::shared_ptr<Session> session_;
    SampleFormat format_;
    std::uint16_t channels_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    PaStream* stream_ = nullptr;
};

class PortAudioDevice : public InputDevice {
public:
    PortAudioDevice(std::shared_ptr<Session> session, PaDeviceIndex index)
        : session_(std::move(session)), index_(index) {}

    utils::Result<std::string> name() const override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (info == nullptr || info->name == nullptr) return utils::fail("device name unavailable");
        return std::string(info->name);
    }

    // The device's own rate, at most two channels (PulseAudio's ALSA device
    // offers dozens), and the first of F32, I32, I16 it takes.
    utils::Result<InputConfig> default_input_config() const override {
        {
            std::lock_guard lock(session_->mutex);
            if (const auto known = session_->configs.find(index_); known != session_->configs.end()) return known->second;
        }
        auto probed = probe_config();
        if (probed) {
            std::lock_guard lock(session_->mutex);
            session_->configs.emplace(index_, *probed);
        }
        return probed;
    }

    utils::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                  DataCallback on_data,
                                                                  ErrorCallback on_error) override {
        auto stream = std::make_unique<PortAudioStream>(session_, format, config.channels, std::move(on_data),
                                                        std::move(on_error));
        if (auto opened = stream->open(index_, config.sample_rate); !opened) {
            session_->stale = true;
            return std::move(opened).take_error();
        }
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    utils::Result<InputConfig> probe_config() const {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (info == nullptr) return utils::fail("device info unavailable");
        if (info->maxInputChannels < 1) return utils::fail("the device has no input channels");
        InputConfig config;
        config.sample_rate = static_cast<std::uint32_t>(info->defaultSampleRate);
        config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
        for (const SampleFormat format : {kF32, kI32, kI16}) {
            PaStreamParameters input{};
            input.device = index_;
            input.channelCount = config.channels;
            input.sampleFormat = pa_format(format);
            input.suggestedLatency = info->defaultLowInputLatency;
            if (Pa_IsFormatSupported(&input, nullptr, info->defaultSampleRate) == paFormatIsSupported) {
                config.format = format;
                return config;
            }
        }
        return utils::fail("no supported sample format");
    }

    std::shared_ptr<Session> session_;
    PaDeviceIndex index_;
};

// Keeps the library initialised between recordings: its start-up scans
// every device (about 90 ms, seconds on a busy machine), which prepare
// does on the background start-up instead of the first recording. ALSA's
// default device follows PulseAudio's default source by itself; the list
// is read again when no input device was found or an open failed, so a
// device plugged in since is seen.
class PortAudioHost : public InputHost {
public:
    explicit PortAudioHost(std::function<void()> on_scan) : on_scan_(std::move(on_scan)) {}

    std::unique_ptr<InputDevice> default_input_device() override {
        std::lock_guard lock(mutex_);
        return lookup();
    }

    // A device list read now is the one the next lookup starts from; the
    // default device's configuration is probed into it too.
    void prepare() override {
        std::lock_guard lock(mutex_);
        if (session_ && !session_->stale) return;
        if (auto device = lookup()) (void)device->default_input_config();
    }

private:
    std::unique_ptr<InputDevice> lookup() {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!session_ || session_->stale || attempt > 0) {
                // Dropped first: a rescan happens only once no one holds the old one.
                session_.reset();
                session_ = std::make_shared<Session>();
                if (on_scan_) on_scan_();
            }
            if (!session_->library.ok()) {
                session_.reset();
                return nullptr;
            }
            const PaDeviceIndex index = Pa_GetDefaultInputDevice();
            if (index != paNoDevice) return std::make_unique<PortAudioDevice>(session_, index);
        }
        session_.reset();
        return nullptr;
    }

    std::function<void()> on_scan_;
    std::mutex mutex_;
    std::shared_ptr<Session> session_;
};

}  // namespace

std::shared_ptr<InputHost> portaudio_host(std::function<void()> on_scan) {
    return std::make_shared<PortAudioHost>(std::move(on_scan));
}

}  // namespace audio::input
