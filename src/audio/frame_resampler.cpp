/*
 * Turns device audio of varying lengths into fixed 16 kHz blocks, using soxr unless the device
 * already runs at that rate. push gathers samples in input_ until a chunk is full, convert_chunk
 * passes it through the converter into output_, and emit_blocks hands on the whole blocks found
 * there. create first measures how much output soxr holds back and primes the converter with
 * matching zeros; flush feeds the same number of zeros to bring the tail out. Nothing here locks,
 * so calls on one object must not overlap.
 */
#include "audio/frame_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace audio::capture {

namespace {

constexpr std::string_view kCreateFailed = "Failed to create FFT resampler: ";
constexpr std::string_view kProcessFailed = "Resampling failed: ";

// How long the priming probe runs, and the headroom added to what it saw.
constexpr double kProbeSeconds = 2.0;
constexpr double kHoldbackHeadroom = 1.1;
constexpr std::size_t kHoldbackSlack = 64;

struct SoxrDeleter {
    void operator()(soxr_t soxr) const { soxr_delete(soxr); }
};
using SoxrHandle = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

utils::Result<SoxrHandle> make_soxr(std::uint32_t rate) {
    soxr_error_t error = nullptr;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // One channel; the null I/O specification selects soxr's default, 32-bit float in and out.
    SoxrHandle soxr(soxr_create(rate, kTargetRate, 1, &error, nullptr, &quality, &runtime));
    if (error != nullptr || !soxr) return utils::fail(std::string(kCreateFailed) + soxr_strerror(error));
    return soxr;
}

// Feeds input whole and appends everything the converter gives back.
utils::Result<void> process(soxr_t soxr, std::span<const float> input, std::vector<float>& scratch,
                            std::vector<float>& out) {
    std::size_t offset = 0;
    while (true) {
        std::size_t used = 0;
        std::size_t produced = 0;
        const soxr_error_t error = soxr_process(soxr, input.data() + offset, input.size() - offset, &used,
                                                scratch.data(), scratch.size(), &produced);
        if (error != nullptr) return utils::fail(std::string(kProcessFailed) + soxr_strerror(error));
        out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(produced));
        offset += used;
        // A full scratch may mean that more output is waiting, so the loop goes round again, if
        // need be with no input left, until a call leaves room in scratch.
        if (offset == input.size() && produced < scratch.size()) return {};
        // Without this check a converter that neither takes nor gives samples would keep the loop
        // running forever.
        if (used == 0 && produced == 0) return utils::fail(std::string(kProcessFailed) + "no progress");
    }
}

// Multiplies before dividing and rounds down. Callers pass running totals, not single chunks, so
// the fraction cut off is not lost from one chunk to the next.
std::uint64_t converted_count(std::uint64_t device_samples, std::uint32_t rate) {
    return device_samples * kTargetRate / rate;
}

}  // namespace

// The sample-rate converter holds back part of its output (its filter delay
// and its working blocks). It is primed with enough zeros to cover that, so
// converted samples are always ready when they fall due; the signal then
// runs `prime` device samples late.
struct FrameResampler::Converter {
    SoxrHandle soxr;
    std::uint32_t rate = 0;
    std::size_t prime = 0;        // zeros fed before the first chunk
    std::uint64_t fed = 0;        // device samples fed after priming
    std::uint64_t handed = 0;     // converted samples moved on
    std::vector<float> ready;     // converted samples not yet due
    std::vector<float> scratch;
    bool holds_audio = false;     // device audio fed since the last flush

    utils::Result<void> feed(std::span<const float> input) {
        if (auto fed_ok = process(soxr.get(), input, scratch, ready); !fed_ok) return fed_ok;
        fed += input.size();
        return {};
    }

    // Moves the samples due for what was fed so far into out.
    void take_due(std::vector<float>& out) {
        // At 44.1 kHz a chunk is 1411 samples: after the first, 511 are due (511.9 rounded down);
        // after the second the total is 1023, so 512 are due.
        const std::uint64_t due = converted_count(fed, rate) - handed;
        // If ready falls short, handed grows just by what was moved, and the remainder stays due
        // for the next call.
        const auto count = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(due, ready.size()));
        out.insert(out.end(), ready.begin(), ready.begin() + count);
        ready.erase(ready.begin(), ready.begin() + count);
        handed += static_cast<std::uint64_t>(count);
    }
};

namespace {

// The most converted samples a fresh converter holds back while zeros pass
// through in chunk steps.
utils::Result<double> probe_holdback(std::uint32_t rate, std::size_t chunk, std::vector<float>& scratch) {
    auto soxr = make_soxr(rate);
    if (!soxr) return std::move(soxr).take_error();
    const std::vector<float> zeros(chunk, 0.0f);
    std::vector<float> out;
    std::uint64_t fed = 0;
    std::uint64_t produced = 0;
    double most = 0;
    const auto steps = static_cast<std::size_t>(std::ceil(kProbeSeconds * rate / static_cast<double>(chunk)));
    for (std::size_t step = 0; step < steps; ++step) {
        out.clear();
        if (auto done = process(soxr->get(), zeros, scratch, out); !done) return std::move(done).take_error();
        fed += chunk;
        produced += out.size();
        // The converter works in blocks, so the amount held back rises and falls between steps;
        // the priming has to cover the peak.
        most = std::max(most, static_cast<double>(fed) * kTargetRate / rate - static_cast<double>(produced));
    }
    return most;
}

}  // namespace

utils::Result<FrameResampler> FrameResampler::create(std::uint32_t device_rate) {
    // 48 kHz gives 1536 and 44.1 kHz gives 1411. Rates below 32 Hz give 0, which is refused
    // because the probe divides by chunk.
    const std::size_t chunk = static_cast<std::size_t>(device_rate) * 32 / 1000;
    if (chunk == 0) return utils::fail(std::string(kCreateFailed) + "device rate " + std::to_string(device_rate));
    if (device_rate == kTargetRate) return FrameResampler(device_rate, chunk, nullptr);

    auto converter = std::make_unique<Converter>();
    converter->rate = device_rate;
    // This size affects how many rounds process needs, not the result, since process loops until
    // everything is out.
    converter->scratch.resize(converted_count(chunk, device_rate) + 4096);
    auto holdback = probe_holdback(device_rate, chunk, converter->scratch);
    if (!holdback) return std::move(holdback).take_error();
    auto soxr = make_soxr(device_rate);
    if (!soxr) return std::move(soxr).take_error();
    converter->soxr = std::move(*soxr);

    // A measured holdback of 105 gives 116 + 64 = 180 output samples, which at 48 kHz is 540
    // device zeros.
    const double prime_out = std::ceil(*holdback * kHoldbackHeadroom) + kHoldbackSlack;
    converter->prime = static_cast<std::size_t>(std::ceil(prime_out * device_rate / kTargetRate));
    const std::vector<float> zeros(converter->prime, 0.0f);
    // Calls process directly instead of feed: fed stays 0, so the zeros do not count as due, and
    // their output waits in ready as the reserve that take_due draws on.
    if (auto primed = process(converter->soxr.get(), zeros, converter->scratch, converter->ready); !primed) {
        return utils::fail(std::string(kCreateFailed) + primed.error());
    }
    return FrameResampler(device_rate, chunk, std::move(converter));
}

FrameResampler::FrameResampler(std::uint32_t rate, std::size_t chunk, std::unique_ptr<Converter> converter)
    : rate_(rate), chunk_(chunk), converter_(std::move(converter)) {
    input_.reserve(chunk_);
    output_.reserve(2 * kBlockSamples);
}

// Defaulted here because the unique_ptr member needs the complete Converter type to destroy it,
// and the header just declares that type.
FrameResampler::FrameResampler(FrameResampler&&) noexcept = default;
FrameResampler& FrameResampler::operator=(FrameResampler&&) noexcept = default;
FrameResampler::~FrameResampler() = default;

// The length is free: push passes full chunks, while flush also passes the priming zeros.
utils::Result<void> FrameResampler::convert_chunk(std::span<const float> chunk, const BlockSink& on_block) {
    if (!converter_) {
        output_.insert(output_.end(), chunk.begin(), chunk.end());
    } else {
        if (auto fed = converter_->feed(chunk); !fed) return fed;
        converter_->take_due(output_);
    }
    emit_blocks(on_block);
    return {};
}

// Erases once after the loop, not per block. The views point into output_, so on_block must not
// call push or flush on the same object.
void FrameResampler::emit_blocks(const BlockSink& on_block) {
    std::size_t offset = 0;
    for (; output_.size() - offset >= kBlockSamples; offset += kBlockSamples) {
        on_block(std::span<const float>(output_).subspan(offset, kBlockSamples));
    }
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(offset));
}

utils::Result<void> FrameResampler::push(std::span<const float> samples, const BlockSink& on_block) {
    if (converter_ && !samples.empty()) converter_->holds_audio = true;
    while (!samples.empty()) {
        // input_ is shorter than chunk_ at this point, so take is at least 1 and the loop
        // advances. With 2000 samples at 48 kHz and nothing waiting, 1536 are converted directly
        // and 464 are stored.
        const std::size_t take = std::min(chunk_ - input_.size(), samples.size());
        if (input_.empty() && take == chunk_) {
            // A whole chunk straight from the caller's samples.
            if (auto done = convert_chunk(samples.first(chunk_), on_block); !done) return done;
        } else {
            input_.insert(input_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
            if (input_.size() == chunk_) {
                auto done = convert_chunk(input_, on_block);
                // Cleared before the result is checked, so a failed chunk is dropped rather than
                // fed again. The rest of the caller's samples is dropped too.
                input_.clear();
                if (!done) return done;
            }
        }
        samples = samples.subspan(take);
    }
    return {};
}

utils::Result<void> FrameResampler::flush(const BlockSink& on_block) {
    if (!input_.empty()) {
        input_.resize(chunk_, 0.0f);
        auto done = convert_chunk(input_, on_block);
        input_.clear();
        if (!done) return done;
    }
    // Without the flag, a second flush in a row would hand on blocks of pure silence.
    if (converter_ && converter_->holds_audio) {
        // Zeros as long as the priming bring out the device audio the
        // converter still holds.
        const std::vector<float> zeros(converter_->prime, 0.0f);
        // These zeros count as fed, so the held audio falls due, and they stay behind in the
        // converter as the priming for the next recording.
        if (auto done = convert_chunk(zeros, on_block); !done) return done;
        converter_->holds_audio = false;
    }
    if (!output_.empty()) {
        // emit_blocks left less than one block, so this can only lengthen output_: 100 samples
        // become 512, which then go out and leave it empty.
        output_.resize(kBlockSamples, 0.0f);
        emit_blocks(on_block);
    }
    return {};
}

}  // namespace audio::capture
