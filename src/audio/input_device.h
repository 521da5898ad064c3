#pragma once
// The platform's audio input as the capture sees it: the default input
// device (or none), its default configuration and name, and an input
// stream with a data and an error callback. Playing starts the stream;
// dropping it stops the stream and frees the device.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "utils/result.h"

namespace audio::input {

enum class SampleKind { Signed, Unsigned, Float };

struct SampleFormat {
    SampleKind kind = SampleKind::Float;
    unsigned bits = 32;

    bool operator==(const SampleFormat&) const = default;
};

inline constexpr SampleFormat kF32{SampleKind::Float, 32};
inline constexpr SampleFormat kI32{SampleKind::Signed, 32};
inline constexpr SampleFormat kI16{SampleKind::Signed, 16};

// "I16", "U8", "F32": the kind's letter and the bit width.
std::string short_name(SampleFormat format);

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format;
};

// What a stream is built from; the buffer size is always the device's default.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// One device block of interleaved samples, of the type the stream was built for.
using InterleavedBlock =
    std::variant<std::span<const float>, std::span<const std::int32_t>, std::span<const std::int16_t>>;

// Called on the audio system's thread, one call per block; must not block.
using DataCallback = std::function<void(InterleavedBlock)>;
// Stream errors, as the library words them.
using ErrorCallback = std::function<void(const std::string&)>;

class InputStream {
public:
    virtual ~InputStream() = default;  // stops the stream
    virtual utils::Result<void> play() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual utils::Result<std::string> name() const = 0;
    virtual utils::Result<InputConfig> default_input_config() const = 0;
    // format is one of kF32, kI32 and kI16: the type of the blocks delivered.
    virtual utils::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                          SampleFormat format, DataCallback on_data,
                                                                          ErrorCallback on_error) = 0;
};

class InputHost {
public:
    virtual ~InputHost() = default;
    // The system's default input device; null when there is none.
    virtual std::unique_ptr<InputDevice> default_input_device() = 0;
    // Does ahead of time what the first lookup would (opening the library,
    // reading its device list and the default device's configuration), so
    // that the first recording does not wait for it. Lookups rescan as
    // before when the device list turns out stale.
    virtual void prepare() {}
};

}  // namespace audio::input
