/*
 * Computes log mel features, choosing its numeric path by FFT length. The constructor checks the
 * config and builds the window, the mel filters with their non-zero spans, and either an FFTW plan
 * in double precision for powers of two or float twiddle tables for a mixed-radix transform.
 * compute works out the frame count, shares the frames among workers that fill one frame-major
 * table of log energies, and then normalises that table into a mel-major result. Workers share the
 * read-only tables and write separate rows, so they need no lock beyond the joins in run_workers.
 */
#include "core/frontends/mel.h"

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <numbers>
#include <thread>

#include "core/backend.h"
#include "core/frontends/fftw_planner.h"
#include "core/limits.h"

namespace transcribe {
namespace {

// Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kMelLinearHz = 200.0 / 3.0;
constexpr double kMelLogStartHz = 1000.0;
// The two parts of the scale meet here: 1000 / (200 / 3) = 15 mel.
constexpr double kMelLogStart = kMelLogStartHz / kMelLinearHz;
// 27 logarithmic steps lead from 1000 Hz to 6400 Hz, so 6400 Hz lies at 15 + 27 = 42 mel.
const double kMelLogStep = std::log(6.4) / 27.0;

double slaney_mel(double hz) {
    return hz < kMelLogStartHz ? hz / kMelLinearHz : kMelLogStart + std::log(hz / kMelLogStartHz) / kMelLogStep;
}

double slaney_hz(double mel) {
    return mel < kMelLogStart ? kMelLinearHz * mel : kMelLogStartHz * std::exp((mel - kMelLogStart) * kMelLogStep);
}

// n & (n - 1) clears the lowest set bit, so 512 leaves 0 and passes while 400 does not. A length
// of 1 is excluded and takes the mixed-radix path.
bool is_power_of_two(int32_t n) { return n >= 2 && (n & (n - 1)) == 0; }

enum class Norm { None, Global, PerUtterance, PerFeature };

Norm norm_of(const std::string& name) {
    if (name == "none") return Norm::None;
    if (name == "global") return Norm::Global;
    if (name == "per_utterance") return Norm::PerUtterance;
    // Any other name, misspelt ones included, selects per-feature statistics.
    return Norm::PerFeature;
}

// Memory from fftw_malloc must go back through fftw_free, not delete.
struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};
// Asks for at least one element, so a null result means that memory ran out. The alignment
// fftw_malloc gives is what lets a plan made on one array run on another.
template <typename T>
std::unique_ptr<T[], FftwFree> fftw_array(size_t n) {
    void* p = fftw_malloc(sizeof(T) * std::max<size_t>(n, 1));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T[], FftwFree>(static_cast<T*>(p));
}

// The pre-emphasised, padded analysis signal in the path's precision, read
// frame by frame straight from the samples.
template <typename Real>
struct AnalysisSignal {
    // Borrowed: the samples must outlive this struct.
    const float* pcm;
    int64_t n;
    int64_t left;   // padding before the first sample
    bool mirror;    // reflect at both ends (callers ensure n > left), else zeros
    bool emphasise;
    Real c;

    // The first sample has no predecessor and stays as it is.
    Real emphasised(int64_t i) const {
        const Real x = static_cast<Real>(pcm[i]);
        return emphasise && i > 0 ? x - c * static_cast<Real>(pcm[i - 1]) : x;
    }

    // Sample i of the padded signal; zero past the padding.
    Real at(int64_t i) const {
        // Example with mirror, n = 5 and left = 2: positions 0 and 1 read samples 2 and 1,
        // positions 2 to 6 the samples themselves, 7 and 8 read samples 3 and 2, and 9 gives zero.
        // Emphasis comes before reflection: a mirrored position repeats the emphasised value of
        // its sample instead of filtering the reflected sequence.
        const int64_t s = i - left;
        if (s >= 0 && s < n) return emphasised(s);
        if (!mirror) return Real(0);
        if (s < 0) return emphasised(-s);  // the edge sample is not repeated
        const int64_t r = s - n;
        return r < left ? emphasised(n - 2 - r) : Real(0);
    }

    // dst[j] = signal[start + j] * window[j] for j < n_fft.
    void frame(int64_t start, const std::vector<double>& window, int64_t n_fft, Real* dst) const {
        const int64_t first = start - left;
        // Fast path for frames that lie wholly inside the samples, with the same values as at().
        // first must be at least 1 because the emphasis reads x[-1] when j is 0.
        if (first >= 1 && first + n_fft <= n) {
            const float* x = pcm + first;
            if (emphasise) {
                for (int64_t j = 0; j < n_fft; ++j) {
                    dst[j] = (static_cast<Real>(x[j]) - c * static_cast<Real>(x[j - 1])) * static_cast<Real>(window[j]);
                }
            } else {
                for (int64_t j = 0; j < n_fft; ++j) dst[j] = static_cast<Real>(x[j]) * static_cast<Real>(window[j]);
            }
        } else {
            for (int64_t j = 0; j < n_fft; ++j) dst[j] = at(start + j) * static_cast<Real>(window[j]);
        }
    }
};

template <typename Real>
AnalysisSignal<Real> analysis_signal(const MelConfig& config, const float* pcm, int64_t n) {
    // Only two names are special: "none" adds no padding and "constant" pads with zeros; any other
    // mode reflects.
    const bool centred = config.pad_mode != "none";
    return {pcm, n, centred ? config.n_fft / 2 : 0, centred && config.pad_mode != "constant",
            config.pre_emphasis != 0.0f, static_cast<Real>(config.pre_emphasis)};
}

// Cloned for FMA hardware: a fused multiply-add rounds once either way, so
// both clones give the same numbers.
__attribute__((target_clones("fma", "default"))) void direct_dft(const float* x, int64_t n, const float* cos_table,
                                                                const float* sin_table, int64_t stride, float* out) {
    for (int64_t k = 0; k < n; ++k) {
        float re = 0.0f;
        float im = 0.0f;
        int64_t jk = 0;  // j * k mod n
        for (int64_t j = 0; j < n; ++j) {
            const int64_t index = jk * stride;
            // The table holds plain cosines and sines, so negating x[j] in the imaginary sum is
            // what makes this the forward transform.
            re = std::fma(x[j], cos_table[index], re);
            im = std::fma(-x[j], sin_table[index], im);
            jk += k;
            // Both jk and k are below n, so one subtraction brings the index back into range: n =
            // 5 and k = 3 visit 0, 3, 1, 4, 2.
            if (jk >= n) jk -= n;
        }
        out[2 * k] = re;
        out[2 * k + 1] = im;
    }
}

// `in_scratch` needs 2n floats, `out_scratch` 4n; `out` gets 2n.
void mixed_radix(const float* in, int64_t n, float* in_scratch, const float* cos_table, const float* sin_table,
                 int64_t N, float* out, float* out_scratch) {
    // Halving ends at the first odd length. For 400 it goes 200, 100, 50, 25, which leaves 16
    // direct transforms of 25 points that read the full table with a stride of 16.
    if (n % 2 == 1) {
        direct_dft(in, n, cos_table, sin_table, N / n, out);
        return;
    }
    const int64_t half = n / 2;
    // This level uses the first n floats of in_scratch for its two halves and leaves the rest to
    // the recursion. The next level needs n / 2, then n / 4 and so on, which stays below 2n in
    // total; out_scratch adds up likewise from 2n to less than 4n.
    float* evens = in_scratch;
    float* odds = in_scratch + half;
    for (int64_t j = 0; j < half; ++j) {
        evens[j] = in[2 * j];
        odds[j] = in[2 * j + 1];
    }
    float* even_out = out_scratch;
    float* odd_out = out_scratch + n;
    mixed_radix(evens, half, in_scratch + n, cos_table, sin_table, N, even_out, out_scratch + 2 * n);
    // May reuse the scratch of the call above, since the even half's result already lies in
    // even_out, outside that area.
    mixed_radix(odds, half, in_scratch + n, cos_table, sin_table, N, odd_out, out_scratch + 2 * n);
    const int64_t stride = N / n;
    for (int64_t k = 0; k < half; ++k) {
        const float c = cos_table[k * stride];
        const float s = sin_table[k * stride];
        const float o_re = odd_out[2 * k];
        const float o_im = odd_out[2 * k + 1];
        // Multiplies the odd half's value by c - i*s, the forward factor. The factor for k + half
        // is the negative of the one for k, so the same product is subtracted for the upper half
        // of the output.
        const float t_re = c * o_re + s * o_im;
        const float t_im = c * o_im - s * o_re;
        out[2 * k] = even_out[2 * k] + t_re;
        out[2 * k + 1] = even_out[2 * k + 1] + t_im;
        out[2 * (k + half)] = even_out[2 * k] - t_re;
        out[2 * (k + half) + 1] = even_out[2 * k + 1] - t_im;
    }
}

// Runs work(worker) for worker = 0 .. count-1, worker 0 on the calling
// thread; rethrows the first failure after every thread has joined.
template <typename Work>
void run_workers(int32_t count, const Work& work) {
    // One slot per worker, so failures are stored without a lock. count must be at least 1,
    // because worker 0 runs whatever its value.
    std::vector<std::exception_ptr> errors(count);
    auto guarded = [&](int32_t worker) {
        // An exception that left a thread's function would end the program, so it is kept for the
        // caller instead.
        try {
            work(worker);
        } catch (...) {
            errors[worker] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    // With the room reserved, emplace_back does not have to move threads that are already running.
    threads.reserve(count > 0 ? count - 1 : 0);
    std::exception_ptr start_error;
    try {
        for (int32_t worker = 1; worker < count; ++worker) threads.emplace_back(guarded, worker);
    } catch (...) {
        // Threads started before the failure must still be joined below: destroying a joinable
        // std::thread terminates the program. The calling thread's share is skipped, as the result
        // is lost anyway.
        start_error = std::current_exception();
    }
    if (!start_error) guarded(0);
    for (std::thread& thread : threads) thread.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace

// x must have room for 3n floats, the n inputs followed by 2n of scratch, and out for 6n, of which
// the first 2n receive the interleaved real and imaginary parts. N is the length the tables were
// built for and must be a multiple of n.
void mixed_radix_fft_f32(float* x, int64_t n, const float* cos_table, const float* sin_table, int64_t N, float* out) {
    mixed_radix(x, n, x + n, cos_table, sin_table, N, out, out + 2 * n);
}

// Owns one FFTW plan, and takes the planner lock both to make and to destroy it. Copying is
// deleted because two copies would destroy the same plan.
struct MelFrontend::Fft {
    fftw_plan plan = nullptr;

    explicit Fft(int32_t n_fft) {
        // These arrays serve the planning alone; compute runs the plan on arrays of its own.
        auto in = fftw_array<double>(n_fft);
        auto out = fftw_array<fftw_complex>(n_fft / 2 + 1);
        std::lock_guard<std::mutex> lock(fftw_planner_mutex());
        plan = fftw_plan_dft_r2c_1d(n_fft, in.get(), out.get(), FFTW_ESTIMATE);
        // A constructor that throws does not run the destructor, so a null plan is not passed to
        // fftw_destroy_plan.
        if (plan == nullptr) throw std::bad_alloc();
    }
    ~Fft() {
        std::lock_guard<std::mutex> lock(fftw_planner_mutex());
        fftw_destroy_plan(plan);
    }
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;
};

MelFrontend::MelFrontend(const MelConfig& config) : config_(config) {
    // The families reject such configs at load; here they build nothing and
    // every compute is refused.
    valid_ = config_.sample_rate > 0 && config_.num_mels > 0 && config_.n_fft > 0 && config_.win_length > 0 &&
             config_.hop_length > 0 && config_.win_length <= config_.n_fft &&
             config_.n_fft <= limits::max_fft_length && config_.num_mels <= limits::max_num_mels &&
             (config_.mel_filterbank.empty() ||
              config_.mel_filterbank.size() == static_cast<size_t>(config_.num_mels) * (config_.n_fft / 2 + 1));
    if (!valid_) return;
    const int32_t n_fft = config_.n_fft;
    const int32_t length = config_.win_length;
    n_bins_ = n_fft / 2 + 1;

    // Zeros surround a window shorter than n_fft, so framing can multiply n_fft values whatever
    // win_length is.
    window_.assign(n_fft, 0.0);
    if (config_.window_values.empty()) {
        const int32_t offset = (n_fft - length) / 2;
        // For a length of 400 the periodic form peaks at i = 200 and would return to zero at i =
        // 400, one past its end; the symmetric form reaches zero at its last sample, i = 399.
        const double period = config_.window == "hann_periodic" ? length : length - 1;
        for (int32_t i = 0; i < length; ++i) {
            // A one-sample symmetric window would divide by zero; it is 1.
            window_[offset + i] = period > 0 ? 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / period) : 1.0;
        }
    } else {
        // Without padding, compute counts frames by win_length from the first sample, so the given
        // values start at 0. Centring them would shift the window past the samples that were
        // counted.
        const int32_t offset = config_.pad_mode == "none" ? 0 : (n_fft - length) / 2;
        // A list that is too long is cut at win_length; one that is too short leaves zeros behind
        // it.
        const size_t count = std::min<size_t>(length, config_.window_values.size());
        for (size_t i = 0; i < count; ++i) window_[offset + i] = config_.window_values[i];
    }

    if (!config_.mel_filterbank.empty()) {
        mel_filters_ = config_.mel_filterbank;
    } else {
        const int32_t num_mels = config_.num_mels;
        const double mel_low = slaney_mel(config_.f_min);
        const double mel_high = slaney_mel(config_.f_max);
        // num_mels + 2 edges lie evenly on the mel scale, and filter m spans edges m to m + 2.
        const double mel_step = (mel_high - mel_low) / (num_mels + 1);
        std::vector<double> edges(num_mels + 2);
        for (int32_t i = 0; i < num_mels + 2; ++i) edges[i] = slaney_hz(mel_low + i * mel_step);
        // Taken straight from mel_high, so rounding in the steps does not move the top edge.
        edges[num_mels + 1] = slaney_hz(mel_high);
        mel_filters_.assign(static_cast<size_t>(num_mels) * n_bins_, 0.0f);
        for (int32_t m = 0; m < num_mels; ++m) {
            const double rise = edges[m + 1] - edges[m];
            const double fall = edges[m + 2] - edges[m + 1];
            // Gives each triangle an area of 1 over frequency: a filter 100 Hz wide peaks at 0.02.
            // Without it, the wider high filters would gather more energy.
            const double area_norm = 2.0 / (edges[m + 2] - edges[m]);
            for (int32_t k = 0; k < n_bins_; ++k) {
                const double f = static_cast<double>(config_.sample_rate) * k / n_fft;
                // The lower of the rising and falling lines forms the triangle, and the outer max
                // cuts it to zero beyond its edges.
                const double weight = std::max(0.0, std::min((f - edges[m]) / rise, (edges[m + 2] - f) / fall));
                mel_filters_[static_cast<size_t>(m) * n_bins_ + k] = static_cast<float>(weight * area_norm);
            }
        }
    }

    const int32_t rows = static_cast<int32_t>(mel_filters_.size() / std::max(n_bins_, 1));
    filter_spans_.resize(rows);
    for (int32_t m = 0; m < rows; ++m) {
        const float* row = mel_filters_.data() + static_cast<size_t>(m) * n_bins_;
        int32_t begin = 0;
        int32_t end = n_bins_;
        while (begin < end && row[begin] == 0.0f) ++begin;
        while (end > begin && row[end - 1] == 0.0f) --end;
        // A row of zeros gets an empty span, so its energy stays 0 and the log floor in compute
        // decides its value.
        filter_spans_[m] = {begin, end};
    }

    // An empty fft_ is also how compute knows to take the mixed-radix path.
    if (is_power_of_two(n_fft)) {
        fft_ = std::make_unique<Fft>(n_fft);
    } else {
        twiddle_cos_.resize(n_fft);
        twiddle_sin_.resize(n_fft);
        for (int32_t i = 0; i < n_fft; ++i) {
            // Angles are positive here, and the transform applies the forward sign. They are
            // worked out in double and rounded to float once.
            const double angle = 2.0 * std::numbers::pi * i / n_fft;
            twiddle_cos_[i] = static_cast<float>(std::cos(angle));
            twiddle_sin_[i] = static_cast<float>(std::sin(angle));
        }
    }
}

// The destructor and the moves stand here because they need the complete type Fft, which is
// defined above.
MelFrontend::~MelFrontend() = default;
MelFrontend::MelFrontend(MelFrontend&&) noexcept = default;
MelFrontend& MelFrontend::operator=(MelFrontend&&) noexcept = default;

transcribe_status MelFrontend::compute(const float* pcm, uint64_t n_samples, std::vector<float>& out,
                                       int32_t& n_mels_out, int32_t& n_frames_out, int32_t n_threads) const {
    if (pcm == nullptr || !valid_) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Leaves headroom so that sums of positions, padding and frame lengths stay within int64_t.
    if (n_samples > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 4)) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int64_t n = static_cast<int64_t>(n_samples);
    const int64_t hop = config_.hop_length;
    const int64_t n_fft = config_.n_fft;
    const bool centred = config_.pad_mode != "none";
    const bool constant = config_.pad_mode == "constant";

    int64_t n_frames = 0;
    if (!centred) {
        if (n < config_.win_length) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        n_frames = (n - config_.win_length) / hop + 1;
    } else {
        const int64_t q = n / hop;
        if (q < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        // Reflection reaches n_fft / 2 samples past the edge without repeating the edge itself, so
        // that many samples plus one must exist.
        if (!constant && n < n_fft / 2 + 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        // Frames are centred on samples 0, hop, 2 * hop and so on: 16000 samples at a hop of 160
        // give 101.
        n_frames = q + 1;
    }
    if (n_frames > INT32_MAX) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

    const Norm norm = norm_of(config_.normalize);
    // Per-feature statistics over V columns divide by V - 1: one column has
    // no spread to standardise by, so it is refused like the two-frame rules.
    const int64_t stat_frames = constant ? n_frames - 1 : n_frames;
    // These two modes drop the last frame, so a single one would leave no output.
    if ((norm == Norm::Global || norm == Norm::PerUtterance) && n_frames < 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (norm == Norm::PerFeature && stat_frames < 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

    int32_t workers = n_threads < 1 ? default_n_threads(8) : n_threads;
    // More workers than frames would start threads with nothing to do.
    if (workers > n_frames) workers = static_cast<int32_t>(std::max<int64_t>(1, n_frames));

    const int64_t num_mels = config_.num_mels;
    const int64_t n_bins = n_bins_;
    const bool log10_scale = norm == Norm::Global || norm == Norm::PerUtterance;
    const float clamp = config_.log_clamp_min;
    // Frame-major (t, m); every element is written before it is read.
    const std::unique_ptr<double[]> log_mel(new double[n_frames * num_mels]);
    // One frame's mel energies and their logarithms. The power-of-two path
    // sums and takes natural logs in f32, the other path in double; both
    // multiply in f32.
    auto project = [&](const float* power, double* logs, auto zero) {
        for (int64_t m = 0; m < num_mels; ++m) {
            const float* filter = mel_filters_.data() + m * n_bins;
            const auto [begin, end] = filter_spans_[m];
            // The type of `zero` sets the precision of the sum: 0.0f makes it float, 0.0 double.
            auto energy = zero;
            for (int32_t k = begin; k < end; ++k) energy += filter[k] * power[k];
            using Energy = decltype(zero);
            if (log10_scale) {
                // The floor limits silence to -10.
                logs[m] = std::log10(std::max(static_cast<double>(energy), 1e-10));
            } else if (clamp > 0.0f) {
                logs[m] = std::log(std::max(energy, static_cast<Energy>(clamp)));
            } else {
                // Adding 2^-24 keeps the logarithm finite, so an energy of 0 gives about -16.64.
                // Unlike the clamp above, it shifts all values slightly.
                logs[m] = std::log(energy + static_cast<Energy>(0x1p-24));
            }
        }
    };

    if (fft_) {
        const AnalysisSignal<double> signal = analysis_signal<double>(config_, pcm, n);
        run_workers(workers, [&](int32_t worker) {
            // Buffers belong to one worker, while the plan is shared: FFTW allows one plan to run
            // on several threads at once if their arrays differ.
            auto frame = fftw_array<double>(n_fft);
            auto spectrum = fftw_array<fftw_complex>(n_bins);
            std::vector<float> power(n_bins);
            // Frames are dealt out in turn, so with 4 workers, worker 1 takes 1, 5, 9 and so on.
            // No two workers write the same row of log_mel.
            for (int64_t t = worker; t < n_frames; t += workers) {
                signal.frame(t * hop, window_, n_fft, frame.get());
                fftw_execute_dft_r2c(fft_->plan, frame.get(), spectrum.get());
                for (int64_t k = 0; k < n_bins; ++k) {
                    const double re = spectrum[k][0];
                    const double im = spectrum[k][1];
                    power[k] = static_cast<float>(re * re + im * im);
                }
                project(power.data(), log_mel.get() + t * num_mels, 0.0f);
            }
        });
    } else {
        const AnalysisSignal<float> signal = analysis_signal<float>(config_, pcm, n);
        run_workers(workers, [&](int32_t worker) {
            // Sizes that mixed_radix_fft_f32 needs for its data plus scratch.
            std::vector<float> frame(3 * n_fft);
            std::vector<float> spectrum(6 * n_fft);
            std::vector<float> power(n_bins);
            for (int64_t t = worker; t < n_frames; t += workers) {
                signal.frame(t * hop, window_, n_fft, frame.data());
                mixed_radix_fft_f32(frame.data(), n_fft, twiddle_cos_.data(), twiddle_sin_.data(), n_fft,
                                    spectrum.data());
                for (int64_t k = 0; k < n_bins; ++k) {
                    const float re = spectrum[2 * k];
                    const float im = spectrum[2 * k + 1];
                    power[k] = re * re + im * im;
                }
                project(power.data(), log_mel.get() + t * num_mels, 0.0);
            }
        });
    }
    auto at = [&](int64_t m, int64_t t) { return log_mel[t * num_mels + m]; };

    int64_t frames_out = n_frames;
    std::vector<float> result;
    if (norm == Norm::None) {
        // With centred frames the columns from n / hop on are zeroed.
        const int64_t kept = centred ? std::min(n / hop, n_frames) : n_frames;
        result.assign(static_cast<size_t>(num_mels * n_frames), 0.0f);
        for (int64_t m = 0; m < num_mels; ++m) {
            // Turns the frame-major table into a mel-major result, one row of n_frames values per
            // band.
            for (int64_t t = 0; t < kept; ++t) result[m * n_frames + t] = static_cast<float>(at(m, t));
        }
    } else if (norm == Norm::Global || norm == Norm::PerUtterance) {
        // The last centred frame is left out, so 101 frames give 100 columns.
        frames_out = n_frames - 1;
        double reference = static_cast<double>(config_.global_log_mel_max);
        if (norm == Norm::PerUtterance) {
            // The peak is searched over the kept columns, so a loud dropped frame does not
            // influence it.
            reference = -std::numeric_limits<double>::infinity();
            for (int64_t m = 0; m < num_mels; ++m) {
                for (int64_t t = 0; t < frames_out; ++t) reference = std::max(reference, at(m, t));
            }
        }
        result.resize(static_cast<size_t>(num_mels * frames_out));
        for (int64_t m = 0; m < num_mels; ++m) {
            for (int64_t t = 0; t < frames_out; ++t) {
                // Raises everything more than 8 decades below the reference to that floor. With a
                // reference of 0, values from -8 to 0 become -1 to 1.
                const double value = std::max(at(m, t), reference - 8.0);
                result[m * frames_out + t] = static_cast<float>((value + 4.0) / 4.0);
            }
        }
    } else {
        // With constant padding the last column is outside the statistics and stays zero, though
        // it still counts in n_frames_out.
        result.assign(static_cast<size_t>(num_mels * n_frames), 0.0f);
        // Frame by frame over all rows at once (log_mel is frame-major); each
        // row's sums still run in frame order.
        std::vector<double> mean(num_mels, 0.0);
        std::vector<double> scale(num_mels, 0.0);
        for (int64_t t = 0; t < stat_frames; ++t) {
            for (int64_t m = 0; m < num_mels; ++m) mean[m] += at(m, t);
        }
        for (double& value : mean) value /= static_cast<double>(stat_frames);
        // A second pass, because the deviations need the finished means.
        for (int64_t t = 0; t < stat_frames; ++t) {
            for (int64_t m = 0; m < num_mels; ++m) scale[m] += (at(m, t) - mean[m]) * (at(m, t) - mean[m]);
        }
        // The float constant widened to double differs slightly from 1e-5 written as a double, and
        // the results depend on which is used.
        const double epsilon = static_cast<double>(1e-5f);
        // Divides by the count less one, the sample deviation. A band that does not vary gets a
        // scale of about 100000 instead of infinity, and its zero deviations stay zero.
        for (double& value : scale) value = 1.0 / (std::sqrt(value / static_cast<double>(stat_frames - 1)) + epsilon);
        for (int64_t t = 0; t < stat_frames; ++t) {
            for (int64_t m = 0; m < num_mels; ++m) {
                result[m * n_frames + t] = static_cast<float>((at(m, t) - mean[m]) * scale[m]);
            }
        }
    }

    // The outputs are assigned last, so a refused call leaves the caller's values as they were.
    out = std::move(result);
    n_mels_out = static_cast<int32_t>(num_mels);
    n_frames_out = static_cast<int32_t>(frames_out);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
