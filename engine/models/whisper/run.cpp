// Whisper decoding: the token services (timestamp rules, choice, scores,
// compression ratio, segments), the single run over 30 s windows with
// temperature fallback, and the batched run.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/batching.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/family.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/whisper/whisper.h"

namespace transcribe::whisper {

namespace {

// Marks a token as forbidden: a logit set to this value gets no share in the softmax sums below,
// which skip non-finite entries.
constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();
// Finite on purpose of use: fill_mask writes it into F32 attention masks, where it is large enough
// to remove a position from the softmax. The F16 masks of the step graphs take negative infinity
// instead, as half precision ends at 65504 in magnitude.
constexpr float k_hidden = -1e9f;
// These two apply when the model's own values are not positive. 3000 frames over a 30 s window
// make one frame 10 ms, which is where the factor 10 between seek positions and milliseconds comes
// from.
constexpr int32_t k_default_n_samples = 480000;
constexpr int32_t k_default_nb_max_frames = 3000;
constexpr uint64_t k_ctx_cross = 8u << 20;
constexpr uint64_t k_ctx_step = 8u << 20;
constexpr uint64_t k_ctx_batch_step = 32u << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips only the four characters of is_space. Text made of nothing else moves b up to e and gives
// an empty string; the b < e guards keep both loops inside the string.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The strict comparison makes the lowest index win a tie: {1, 3, 3} gives 1. With n below 2 no
// element is read and the answer is 0, so callers check for an empty row themselves.
int32_t first_max(const float* logits, int32_t n) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i) {
        if (logits[i] > logits[best]) best = i;
    }
    return best;
}

}  // namespace

// ---- token services ----

bool is_text_token(int32_t id, int32_t ts_begin, int32_t V) {
    const bool ts = id >= ts_begin && id < V;
    // The unsigned cast folds two tests into one: a negative id becomes a huge number (-1 turns
    // into 4294967295) and fails the upper bound. Timestamps are excluded separately because a
    // vocabulary may place them at or below that bound.
    return static_cast<uint32_t>(id) <= static_cast<uint32_t>(k_last_text_id) && !ts;
}

// Edits the row in place by setting forbidden ids to negative infinity. `seq` holds just the
// tokens chosen in this attempt, not the prompt, so an empty `seq` means the very first choice.
// The order matters: the closing probability comparison has to see the row after all earlier bans.
// Without timestamps the row is left untouched.
void apply_whisper_timestamp_rules(float* logits, const std::vector<int32_t>& seq, bool want_timestamps,
                                   int32_t no_timestamps_id, int32_t ts_begin, int32_t V, int32_t eot,
                                   int32_t max_initial_ts) {
    if (!want_timestamps || logits == nullptr || V <= 0) return;
    auto is_ts = [&](int32_t t) { return t >= ts_begin && t < V; };
    auto suppress = [&](int64_t from, int64_t to) {
        // Bounds are clamped in 64 bits, so callers may pass a start beyond V or an end beyond the
        // row; a range whose start is not below its end does nothing.
        for (int64_t i = std::max<int64_t>(from, 0); i < std::min<int64_t>(to, V); ++i) logits[i] = k_neg_inf;
    };
    if (no_timestamps_id >= 0 && no_timestamps_id < V) logits[no_timestamps_id] = k_neg_inf;
    const size_t n = seq.size();
    const bool last_is_ts = n > 0 && is_ts(seq[n - 1]);
    // A sequence of fewer than two tokens counts as having a timestamp before the last one. A lone
    // opening timestamp is thus treated like a finished pair, and text has to follow it.
    const bool penultimate_is_ts = n < 2 || is_ts(seq[n - 2]);
    if (last_is_ts) {
        if (penultimate_is_ts) {
            // Two timestamps in a row end one segment and open the next, so a third is forbidden
            // and text or the end token must come.
            suppress(ts_begin, V);
        } else {
            // Text followed by one timestamp is a segment that has just closed. Ids below eot are
            // banned, which leaves eot itself and the ids above it, so the sequence can either end
            // or open the next segment with a timestamp.
            suppress(0, std::min(eot, V));
        }
    }
    // Timestamps may not run backwards, so the scan looks for the most recent one and bans those
    // before it. Only that one matters, hence the break.
    for (size_t i = n; i-- > 0;) {
        if (!is_ts(seq[i])) continue;
        const int64_t t = seq[i];
        // Right after a closing timestamp the same value may come again to open the next segment;
        // in the other cases time has to move on. With ts_begin 100, the sequence 100, 5, 150 bans
        // 100 to 149 and keeps 150, while 100, 5, 150, 150, 7 bans 100 to 150.
        const int64_t stop = std::min<int64_t>(last_is_ts && !penultimate_is_ts ? t : t + 1, V);
        suppress(ts_begin, stop);
        break;
    }
    // The first choice must be a timestamp. A limit of 50 steps keeps ts_begin + 50 and bans what
    // follows. The sum is taken in 64 bits because initial_timestamp_limit may return INT32_MAX; a
    // negative limit means none.
    if (n == 0) {
        suppress(0, ts_begin);
        if (max_initial_ts >= 0 && int64_t(ts_begin) + max_initial_ts + 1 < V) {
            suppress(int64_t(ts_begin) + max_initial_ts + 1, V);
        }
    }
    // Compares the total probability of all timestamps with that of the best single id below them.
    // The softmax divisor is the same on both sides, so raw logits suffice. Two timestamps at 1.0
    // add up to 1.0 + ln 2 = 1.69 and beat a text id at 1.5, although neither does so alone.
    if (ts_begin < V && ts_begin > 0) {
        float m = k_neg_inf;
        for (int32_t i = ts_begin; i < V; ++i) {
            if (std::isfinite(logits[i])) m = std::max(m, logits[i]);
        }
        double lse = -std::numeric_limits<double>::infinity();
        if (std::isfinite(m)) {
            double sum = 0.0;
            for (int32_t i = ts_begin; i < V; ++i) {
                // Subtracting the maximum makes the largest term exp(0) = 1, so large logits can't
                // overflow the sum. The maximum is added back after the logarithm.
                if (std::isfinite(logits[i])) sum += std::exp(double(logits[i]) - m);
            }
            if (sum > 0.0) lse = double(m) + std::log(sum);
        }
        float max_text = k_neg_inf;
        for (int32_t i = 0; i < ts_begin; ++i) max_text = std::max(max_text, logits[i]);
        // When no timestamp is left, lse stays at negative infinity, the comparison fails and the
        // text ids survive.
        if (lse > double(max_text)) suppress(0, ts_begin);
    }
}

// Greedy choice and its log-softmax in one call. For the row {0, 0} the result is id 0 with -ln 2
// = -0.693. A null or empty row gives id 0, and a row without finite logits gives first_max's id,
// both with a log probability of negative infinity.
int32_t sample_argmax_and_logprob(const float* logits, int32_t n, float& logprob) {
    logprob = k_neg_inf;
    if (logits == nullptr || n < 1) return 0;
    const int32_t best = first_max(logits, n);
    float m = k_neg_inf;
    for (int32_t i = 0; i < n; ++i) {
        if (std::isfinite(logits[i])) m = std::max(m, logits[i]);
    }
    if (!std::isfinite(m)) return best;
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        if (std::isfinite(logits[i])) s += std::exp(double(logits[i]) - m);
    }
    if (s > 0.0) logprob = static_cast<float>(double(logits[best]) - (double(m) + std::log(s)));
    return best;
}

// Draws an id with probability proportional to exp(logit / temperature). A temperature of zero or
// below falls back to the greedy choice and leaves the generator untouched, so it consumes no
// random numbers.
int32_t sample_from_logits(const float* logits, int32_t n, float temperature, std::mt19937& rng,
                           std::vector<double>* scratch) {
    if (logits == nullptr || n < 1) return 0;
    if (temperature <= 0.0f) return n < 2 ? 0 : first_max(logits, n);
    float m = k_neg_inf;
    for (int32_t i = 0; i < n; ++i) {
        if (std::isfinite(logits[i])) m = std::max(m, logits[i]);
    }
    if (!std::isfinite(m)) return 0;
    std::vector<double> local;
    std::vector<double>& w = scratch != nullptr ? *scratch : local;
    // The scratch buffer only grows, so it may be longer than n and hold old weights at its end.
    // That does no harm, since the first n entries are rewritten here and draw_index reads no
    // further.
    if (w.size() < size_t(n)) w.resize(size_t(n));
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        // With the maximum subtracted first, the best id has weight 1 and the others lie below. At
        // temperature 0.5 a logit one below the best gets exp(-2) = 0.135; at 1.0 it gets exp(-1)
        // = 0.368. Banned ids get weight 0.
        w[size_t(i)] = std::isfinite(logits[i]) ? std::exp((double(logits[i]) - m) / double(temperature)) : 0.0;
        s += w[size_t(i)];
    }
    if (!(s > 0.0)) return first_max(logits, n);
    // Two separate statements fix the order of the draws, which an expression with both calls
    // would leave open; the same seed then gives the same ids. The first draw forms the low 32
    // bits and the second the high ones.
    const uint64_t a = rng();
    const uint64_t b = rng();
    // Divides the 64-bit number by 2^64. Conversion to double rounds the largest values up, so u
    // can be exactly 1.0; the draw then equals the full sum, and draw_index resolves that through
    // its fallback.
    const double u = static_cast<double>(a + (b << 32)) / 18446744073709551616.0;
    const int32_t id = draw_index(w.data(), n, s * u);
    return id >= 0 ? id : first_max(logits, n);
}

// Walks the running sum until it passes r. Weights {0, 2, 1} with r = 1.5 give index 1. Because
// the comparison is strict, r = 0 also gives index 1 and not the zero-weight index 0. The result
// is -1 only when no weight is positive, and the caller then takes the greedy id.
int32_t draw_index(const double* weights, int32_t n, double r) {
    double acc = 0.0;
    int32_t last_positive = -1;
    for (int32_t i = 0; i < n; ++i) {
        acc += weights[i];
        if (weights[i] > 0.0) last_positive = i;
        if (r < acc) return i;
    }
    // Rounding left no sum above the draw: the last id that could be drawn.
    return last_positive;
}

// Log-softmax of one id over the finite entries of the row. An id outside the row, or a row
// without finite entries, gives negative infinity. The row should be the masked one the id was
// drawn from, so that banned ids stay out of the divisor.
float logprob_of_token_hf(const float* logits, int32_t n, int32_t id, float temperature) {
    if (logits == nullptr || id < 0 || id >= n) return k_neg_inf;
    // Temperatures of zero or below use a factor of 1, which also avoids multiplying an infinite
    // logit by zero and getting NaN.
    const double k = temperature > 0.0f ? double(temperature) : 1.0;
    double m = -std::numeric_limits<double>::infinity();
    for (int32_t i = 0; i < n; ++i) {
        const double v = k * double(logits[i]);
        if (std::isfinite(v)) m = std::max(m, v);
    }
    if (!std::isfinite(m)) return k_neg_inf;
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double v = k * double(logits[i]);
        if (std::isfinite(v)) s += std::exp(v - m);
    }
    if (!(s > 0.0)) return k_neg_inf;
    return static_cast<float>(k * double(logits[id]) - (m + std::log(s)));
}

// Measures repetition: the ids are written as fixed-width bytes and deflated, and the raw size is
// divided by the packed size. Loops in the output pack well and give a high ratio, which judge
// rejects above its threshold. No tokens give 0.
float compute_compression_ratio_hf(const std::vector<int32_t>& tokens, int32_t V) {
    if (tokens.empty()) return 0.0f;
    // Bytes needed per id. For V = 51865, log2 is about 15.66, an eighth of it is 1.96, and floor
    // plus one gives 2 bytes. The width changes the ratio, so it has to follow the vocabulary for
    // thresholds to keep their meaning.
    const size_t width = V < 2 ? 1 : static_cast<size_t>(std::floor(std::log2(double(V)) / 8.0)) + 1;
    std::vector<Bytef> raw;
    raw.reserve(tokens.size() * width);
    for (int32_t t : tokens) {
        const auto u = static_cast<uint32_t>(t);
        // Low byte first. The b < 4 test guards the shift, since shifting a 32-bit value by 32 or
        // more is undefined.
        for (size_t b = 0; b < width; ++b) raw.push_back(static_cast<Bytef>(b < 4 ? (u >> (8 * b)) & 0xFF : 0));
    }
    // compressBound gives the worst-case size, so the buffer can't be too small for valid input.
    // packed_len goes in as the capacity and comes back as the bytes written.
    uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<Bytef> packed(packed_len);
    if (compress(packed.data(), &packed_len, raw.data(), static_cast<uLong>(raw.size())) != Z_OK ||
        packed_len == 0) {
        return 0.0f;
    }
    return static_cast<float>(double(raw.size()) / double(packed_len));
}

// Lists the temperatures tried in turn for one window. Starting at 0 with a step of 0.2 it gives
// 0, 0.2, 0.4, 0.6, 0.8 and 1.0. The first value is always present, even above 1, so the list is
// never empty and decode_window can index it.
std::vector<float> whisper_temperatures(float first, float increment) {
    std::vector<float> temps{first};
    if (increment > 0.0f) {
        float t = first;
        for (;;) {
            t += increment;
            // Repeated float addition may land slightly above 1, so the bound leaves a little room
            // for the last step. The negated form also ends the loop on NaN.
            if (!(t <= 1.0001f)) break;
            temps.push_back(t);
        }
    }
    return temps;
}

// Converts seconds into timestamp steps of 20 ms, rounding down: 1.0 s gives 50. NaN, infinite and
// negative input gives -1, which the timestamp rules read as no limit. Very large values are
// capped before the cast, where they would overflow.
int32_t initial_timestamp_limit(float seconds) {
    const double s = seconds;
    if (std::isnan(s) || std::isinf(s) || s < 0.0) return -1;
    const double steps = std::floor(s / 0.02);
    return steps > double(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(steps);
}

// Splits one window's tokens at pairs of adjacent timestamps. It returns timed text, the token
// runs kept as history, and how many frames the next window should move. Timestamps count 20 ms
// steps from the window start, so offset_ms makes them absolute. An unfinished tail is left out,
// and the seek is set so that the next window decodes it again.
WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t>& tokens, const Tokenizer& tokenizer,
                                              int64_t offset_ms, int32_t window_frames, bool want_timestamps,
                                              int32_t ts_begin, int32_t V) {
    WhisperSegmentResult r;
    // The default is to move past the whole window; only an unfinished tail shortens it at the
    // end.
    r.seek_advance = window_frames;
    const size_t n = tokens.size();
    auto is_ts = [&](int32_t t) { return t >= ts_begin && t < V; };
    auto text_of = [&](size_t first, size_t end) {
        std::vector<int32_t> ids;
        for (size_t i = first; i < end && i < n; ++i) {
            if (is_text_token(tokens[i], ts_begin, V)) ids.push_back(tokens[i]);
        }
        if (ids.empty()) return std::string();
        return trim(tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size())));
    };
    auto add_segment = [&](std::string text, int64_t t0, int64_t t1) {
        // Just the visible segment is dropped here. Callers still add the run to segment_tokens,
        // so history grows even when timestamps are off or the text is empty.
        if (!want_timestamps || text.empty()) return;
        transcribe_session::SegmentEntry e;
        e.text = std::move(text);
        e.t0_ms = t0;
        e.t1_ms = t1;
        r.segments.push_back(std::move(e));
    };
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 1 < n; ++i) {
        // The cut falls between the two timestamps of a pair, so the first closes the left run and
        // the second opens the right one.
        if (is_ts(tokens[i]) && is_ts(tokens[i + 1])) cuts.push_back(i + 1);
    }
    // True when the window ends in text plus one timestamp, meaning that speech stopped and
    // nothing is left over. Ending in a pair or in bare text is not a single ending.
    const bool single_ending = n >= 2 && !is_ts(tokens[n - 2]) && is_ts(tokens[n - 1]);
    // Without a pair the whole sequence is one segment that begins at the window start, whatever
    // timestamp it opens with.
    if (cuts.empty()) {
        if (n == 0) return r;
        // Two 10 ms frames make one 20 ms step, so 3000 frames give 1500 steps or 30 s as the end
        // when no later timestamp is found. A timestamp equal to ts_begin is passed over, as it
        // would give a segment of no length.
        int64_t end_steps = window_frames / 2;
        for (size_t i = n; i-- > 0;) {
            if (is_ts(tokens[i]) && tokens[i] != ts_begin) {
                end_steps = tokens[i] - ts_begin;
                break;
            }
        }
        add_segment(text_of(0, n), offset_ms, offset_ms + 20 * end_steps);
        r.segment_tokens.push_back(tokens);
        return r;
    }
    // With a single ending the last run reaches to the end of the tokens. Otherwise the last cut
    // moves one further, to take in the second timestamp of its pair; it stays within n because a
    // cut is at most n - 1 before that.
    if (single_ending) {
        cuts.push_back(n);
    } else {
        cuts.back() += 1;
    }
    size_t prev = 0;
    for (size_t j = 0; j < cuts.size(); ++j) {
        const size_t c = cuts[j];
        if (prev < c && is_ts(tokens[prev])) {
            const int32_t s = tokens[prev];
            const bool last = j + 1 == cuts.size();
            // The closing timestamp is normally the last token of the run. In the extended last
            // run it is the one before, since the run holds both of the pair. For T+0, a, T+100,
            // T+100, b the cut is 4, the end index 2, and the segment runs from 0 to 2000 ms.
            const int64_t end_index = int64_t(c) - (last && !single_ending ? 2 : 1);
            if (end_index >= int64_t(prev) && end_index < int64_t(n) && is_ts(tokens[size_t(end_index)])) {
                const int32_t e = tokens[size_t(end_index)];
                const int64_t t0 = offset_ms + 20 * int64_t(s - ts_begin);
                // An end before the start is pulled up to the start, so no segment has a negative
                // length.
                const int64_t t1 = e < s ? t0 : offset_ms + 20 * int64_t(e - ts_begin);
                add_segment(text_of(prev, c), t0, t1);
                r.segment_tokens.emplace_back(tokens.begin() + std::ptrdiff_t(prev), tokens.begin() + std::ptrdiff_t(c));
            }
        }
        prev = c;
    }
    if (!single_ending) {
        const size_t c = cuts.back();
        // Moves to the last closed timestamp, at two frames per step: T+100 gives 200 frames, so
        // text after it is decoded again from 2 s into this window. A timestamp equal to ts_begin
        // gives 0, which the caller replaces by a full window to avoid standing still.
        if (c >= 2 && c - 2 < n && is_ts(tokens[c - 2])) r.seek_advance = 2 * (tokens[c - 2] - ts_begin);
    }
    return r;
}

// Counters are kept in microseconds and shown as milliseconds, except in the average lines. The
// totals are sums of the stages printed beside them. The cpu stage already contains the suppress,
// ts, sample and logprob times of the extra lines, so those must not be added to it.
void print_whisper_perf(const WhisperSession& s) {
    const auto ms = [&](PerfStage st) { return double(s.perf[size_t(st)].us) / 1000.0; };
    const auto avg = [&](PerfStage st) {
        const PerfCounter& c = s.perf[size_t(st)];
        return c.count > 0 ? double(c.us) / c.count : 0.0;
    };
    const int steps = s.perf[PERF_STEP_COMPUTE].count;
    // Divides by the number of computed steps and not by the counter's own count, so the four
    // parts can be compared per step. For greedy runs the logprob stage has no entries and shows
    // 0.
    const auto step_avg = [&](PerfStage st) { return steps > 0 ? double(s.perf[size_t(st)].us) / steps : 0.0; };
    log_msg(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", s.n_windows,
            s.perf[PERF_ENC_COMPUTE].count, s.perf[PERF_CROSS_COMPUTE].count, s.perf[PERF_PROMPT_COMPUTE].count,
            steps);
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
            ms(PERF_ENC_BUILD) + ms(PERF_ENC_ALLOC) + ms(PERF_ENC_COMPUTE) + ms(PERF_ENC_TGET), ms(PERF_ENC_BUILD),
            ms(PERF_ENC_ALLOC), ms(PERF_ENC_COMPUTE), ms(PERF_ENC_TGET));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
            ms(PERF_CROSS_BUILD) + ms(PERF_CROSS_ALLOC) + ms(PERF_CROSS_COMPUTE), ms(PERF_CROSS_BUILD),
            ms(PERF_CROSS_ALLOC), ms(PERF_CROSS_COMPUTE));
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
            ms(PERF_PROMPT_BUILD) + ms(PERF_PROMPT_ALLOC) + ms(PERF_PROMPT_COMPUTE) + ms(PERF_PROMPT_TGET) +
                ms(PERF_PROMPT_HOST),
            ms(PERF_PROMPT_BUILD), ms(PERF_PROMPT_ALLOC), ms(PERF_PROMPT_COMPUTE), ms(PERF_PROMPT_TGET),
            ms(PERF_PROMPT_HOST));
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
            ms(PERF_STEP_BUILD) + ms(PERF_STEP_ALLOC) + ms(PERF_STEP_COMPUTE) + ms(PERF_STEP_TGET) +
                ms(PERF_STEP_HOST),
            ms(PERF_STEP_BUILD), ms(PERF_STEP_ALLOC), ms(PERF_STEP_COMPUTE), ms(PERF_STEP_TGET), ms(PERF_STEP_HOST));
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
            avg(PERF_STEP_BUILD), avg(PERF_STEP_ALLOC), avg(PERF_STEP_COMPUTE), avg(PERF_STEP_TGET),
            avg(PERF_STEP_HOST));
    // The finer split is printed only when the variable's value contains "cpu" or "all"; any other
    // value stops here.
    const char* value = env::str("TRANSCRIBE_PERF_DEBUG");
    if (value == nullptr || (std::strstr(value, "cpu") == nullptr && std::strstr(value, "all") == nullptr)) return;
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
            ms(PERF_PROMPT_SUPPRESS), ms(PERF_PROMPT_TS), ms(PERF_PROMPT_SAMPLE), ms(PERF_PROMPT_LOGPROB));
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
            ms(PERF_STEP_SUPPRESS), ms(PERF_STEP_TS), ms(PERF_STEP_SAMPLE), ms(PERF_STEP_LOGPROB));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
            step_avg(PERF_STEP_SUPPRESS), step_avg(PERF_STEP_TS), step_avg(PERF_STEP_SAMPLE),
            step_avg(PERF_STEP_LOGPROB));
}

// Doubles the window until position p fits, capped at n_ctx. From 256 with p = 256 and n_ctx = 448
// the result is 448. When p is at or past n_ctx the result is not above p, and the caller has to
// treat that as a full cache. Testing against half of n_ctx before doubling also rules out
// overflow.
int32_t grow_attended_length(int32_t current, int32_t p, int32_t n_ctx) {
    // Starts from at least 1, because doubling zero would never end.
    int32_t n = std::max(current, 1);
    while (n <= p && n < n_ctx) n = n > n_ctx / 2 ? n_ctx : n * 2;
    return std::min(n, n_ctx);
}

namespace {

// ---- options shared by the single and batched runs ----

struct Options {
    transcribe_whisper_run_ext ext{};
    bool want_ts = false;
    bool multilingual = false;
    // Stays -1 on models that are not multilingual, whose prompt has no language or task token.
    // The same value in lang_token on a multilingual model means that the language is still to be
    // detected.
    int32_t task_token = -1;
    int32_t lang_token = -1;
    int32_t eot = k_default_eot_id;
    // First timestamp id. Ids from here up to V - 1 are timestamps throughout this code.
    int32_t ts_begin = 0;
    int32_t V = 0;
    int32_t n_ctx = 0;  // max_target_positions
    // Start-of-previous-text token. A negative value means the model has none, and then neither a
    // prompt nor earlier text can be passed in.
    int32_t sop = -1;
    int32_t P = 0;  // cap of prompt and history
    std::vector<int32_t> prompt;
    std::vector<float> temps;
    int32_t max_initial_ts = -1;
};

// Works by exclusion, so a newly added backend kind counts as a GPU and takes the reusable step
// graph and the batched path until it is listed here.
bool is_gpu_kind(BackendKind kind) {
    return kind != BackendKind::cpu && kind != BackendKind::accel && kind != BackendKind::unknown;
}

// Timestamps, task and language (sections B2-B4); `log` false keeps quiet.
transcribe_status resolve_task_language(const WhisperModel& model, const transcribe_run_params* params, bool log,
                                        Options& o) {
    const WhisperHParams& h = model.hparams;
    // Missing params mean no timestamps, transcription and no given language.
    const int32_t ts = params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_NONE;
    if (ts == TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    o.want_ts = ts == TRANSCRIBE_TIMESTAMPS_DEFAULT || ts == TRANSCRIBE_TIMESTAMPS_SEGMENT;
    o.multilingual = model.caps.lang_detect;
    const bool translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
    if (o.multilingual) {
        o.task_token = translate ? h.translate_token_id : h.transcribe_token_id;
        if (o.task_token < 0) {
            if (log) {
                log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: model has no %s token",
                        translate ? "<|translate|>" : "<|transcribe|>");
            }
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    } else if (translate) {
        if (log) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
        }
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // A null or empty language leaves lang_token at -1, which later starts detection on
    // multilingual models. Others accept just "en", and the value then adds nothing to the prompt.
    const char* lang = params != nullptr ? params->language : nullptr;
    if (lang != nullptr && lang[0] != '\0') {
        if (o.multilingual) {
            // The two tables are read in step, so the loop stops at the shorter one.
            for (size_t i = 0; i < model.language_codes.size() && i < model.language_token_ids.size(); ++i) {
                if (model.language_codes[i] == lang) {
                    o.lang_token = model.language_token_ids[i];
                    break;
                }
            }
            if (o.lang_token < 0) {
                if (log) {
                    log_msg(TRANSCRIBE_LOG_ERROR,
                            "whisper run: language '%s' not in model's language table \xE2\x80\x94 cannot build decoder "
                            "prompt",
                            lang);
                }
                return TRANSCRIBE_ERR_INVALID_ARGUMENT;
            }
        } else if (std::strcmp(lang, "en") != 0) {
            if (log) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')", lang);
            }
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
    }
    return TRANSCRIBE_OK;
}

// The extension record and the prompt (section C, the seed aside).
transcribe_status resolve_prompt(const WhisperModel& model, const transcribe_run_params* params, bool log,
                                 Options& o) {
    const WhisperHParams& h = model.hparams;
    const Tokenizer& tok = model.text_tokenizer;
    const void* ext = params != nullptr ? params->ext : nullptr;
    // The check has to come before the copy below, which reads the full record size from the
    // caller's pointer.
    if (transcribe_status s = transcribe_ext_check(ext, k_run_tag, sizeof(transcribe_whisper_run_ext));
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (ext != nullptr) {
        // The fields are copied, but the pointers inside still refer to the caller's memory.
        // Prompt ids and text are therefore turned into o.prompt here, and later windows read only
        // that.
        std::memcpy(&o.ext, ext, sizeof(o.ext));
    } else {
        transcribe_whisper_run_ext_init(&o.ext);
    }
    const transcribe_whisper_run_ext& e = o.ext;
    o.n_ctx = h.max_target_positions;
    o.V = h.vocab_size;
    o.eot = tok.eos_id >= 0 ? tok.eos_id : k_default_eot_id;
    // Timestamps are taken to follow directly after the no-timestamps token, and the no-speech
    // token to sit directly before it (see prefill). Both rest on this one id.
    o.ts_begin = h.no_timestamps_token_id + 1;
    if (e.prompt_condition == WHISPER_PROMPT_ALL_SEGMENTS && !e.condition_on_prev_tokens) {
        if (log) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        }
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    o.sop = h.prev_sot_token_id >= 0 ? h.prev_sot_token_id : tok.find("<|startofprev|>");
    // Given ids win over text; the text is looked at only when there are no ids.
    const bool from_tokens = e.prompt_tokens != nullptr && e.n_prompt_tokens > 0;
    const bool from_text = !from_tokens && e.initial_prompt != nullptr && e.initial_prompt[0] != '\0';
    if (o.sop < 0 && (from_tokens || from_text || e.condition_on_prev_tokens)) {
        if (log) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                    "unavailable");
        }
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The default leaves room for the text to come: 448 positions give 448 / 2 - 1 = 223, or half
    // the context once the start-of-previous-text token is added. A larger value from the caller
    // is accepted here and caught later by the check of the prefix length.
    o.P = e.max_prompt_tokens >= 1 ? e.max_prompt_tokens : h.max_target_positions / 2 - 1;
    o.prompt.clear();
    if (from_tokens) {
        if (e.prompt_tokens[0] == o.sop) {
            if (log) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                        "prepends it. See transcribe_whisper_run_ext docs.",
                        o.sop);
            }
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        // Ids outside the vocabulary would index past the embedding.
        for (uint64_t i = 0; i < e.n_prompt_tokens; ++i) {
            const int32_t id = e.prompt_tokens[i];
            if (id < 0 || id >= o.V) {
                if (log) {
                    log_msg(TRANSCRIBE_LOG_ERROR,
                            "whisper run: prompt_tokens[%llu] = %d is outside the vocabulary [0, %d)",
                            static_cast<unsigned long long>(i), id, o.V);
                }
                return TRANSCRIBE_ERR_INVALID_ARGUMENT;
            }
        }
        o.prompt.assign(e.prompt_tokens, e.prompt_tokens + e.n_prompt_tokens);
    } else if (from_text) {
        std::string text = trim(e.initial_prompt);
        if (!text.empty()) {
            // The leading space makes the first word encode like a word inside a sentence, after
            // trim has removed whatever spacing the caller used.
            text = " " + text;
            // Looks for complete <|...|> markers before encoding. A piece whose id reaches eot or
            // above would act as a control token and is refused; lower results are left as plain
            // text. An opening without a close ends the scan, because no complete marker can
            // follow.
            for (size_t at = text.find("<|"); at != std::string::npos; at = text.find("<|", at)) {
                const size_t close = text.find("|>", at + 2);
                if (close == std::string::npos) break;
                const std::string piece = text.substr(at, close + 2 - at);
                const int32_t id = tok.find(piece);
                if (id >= o.eot) {
                    if (log) {
                        log_msg(TRANSCRIBE_LOG_ERROR,
                                "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                                piece.c_str(), id);
                    }
                    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
                }
                at = close + 2;
            }
            transcribe_status st = TRANSCRIBE_ERR_GGUF_LOAD;
            // The encoder can fail by status or by exception; both end in the same error, so the
            // caller sees no exception of this type.
            try {
                st = tok.encode(text, o.prompt);
            } catch (const std::invalid_argument&) {
                st = TRANSCRIBE_ERR_GGUF_LOAD;
            }
            if (st != TRANSCRIBE_OK) {
                if (log) log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
                return TRANSCRIBE_ERR_GGUF_LOAD;
            }
            // Second barrier on the encoded result: whatever the text scan let through, no control
            // or timestamp id may enter the prompt.
            for (int32_t id : o.prompt) {
                if (id >= o.eot) {
                    if (log) {
                        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d",
                                id);
                    }
                    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
                }
            }
        }
    }
    // Keeps the end of the prompt, which lies closest to the new text. With 300 tokens and P = 223
    // the first 77 go.
    if (o.prompt.size() > size_t(o.P)) o.prompt.erase(o.prompt.begin(), o.prompt.end() - o.P);
    o.temps = whisper_temperatures(e.temperature, e.temperature_increment);
    o.max_initial_ts = initial_timestamp_limit(e.max_initial_timestamp);
    return TRANSCRIBE_OK;
}

// The reset gives up the previous graph's allocation, so its tensors must not be read or written
// afterwards. Inputs have to be set after this call, as they have no memory before it. A null
// graph fails here, which lets callers pass a builder's result on directly.
bool sched_alloc(WhisperSession& s, ggml_cgraph* graph) {
    ggml_backend_sched_reset(s.sched);
    return graph != nullptr && ggml_backend_sched_alloc_graph(s.sched, graph);
}

bool sched_compute(WhisperSession& s, ggml_cgraph* graph) {
    return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// Builders may leave out an input, so a null tensor is skipped. The smaller of both sizes is
// copied, so neither the tensor nor the vector is overrun.
void set_f32(ggml_tensor* t, const std::vector<float>& v) {
    if (t != nullptr) ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

// [cols, rows] F32: 0 where visible(col, row), else -1e9.
template <typename Visible>
void fill_mask(ggml_tensor* t, Visible visible) {
    if (t == nullptr) return;
    const int64_t cols = t->ne[0], rows = t->ne[1];
    std::vector<float> m(size_t(cols * rows));
    for (int64_t r = 0; r < rows; ++r) {
        // In ggml, ne[0] varies fastest, so a row's columns lie next to each other and the index
        // is r * cols + c.
        for (int64_t c = 0; c < cols; ++c) m[size_t(r * cols + c)] = visible(c, r) ? 0.0f : k_hidden;
    }
    set_f32(t, m);
}

// softmax(row)[id] over the finite scores, 0 without any.
float no_speech_probability(const float* row, int32_t V, int32_t id) {
    if (id < 0 || id >= V) return 0.0f;
    float m = k_neg_inf;
    for (int32_t i = 0; i < V; ++i) {
        if (std::isfinite(row[i])) m = std::max(m, row[i]);
    }
    // Works on raw scores, before any suppression. For two finite scores of equal height the
    // answer is 0.5. A missing id or a row without finite values gives 0, which judge takes as no
    // sign of silence for thresholds of zero and up.
    if (!std::isfinite(m) || !std::isfinite(row[id])) return 0.0f;
    double sum = 0.0;
    for (int32_t i = 0; i < V; ++i) {
        if (std::isfinite(row[i])) sum += std::exp(double(row[i]) - m);
    }
    if (!(sum > 0.0)) return 0.0f;
    return static_cast<float>(std::exp(double(row[id]) - m) / sum);
}

// Language detection on the session's encoder output (D4); 4 on failure.
transcribe_status detect_language(WhisperSession& s, const WhisperModel& model, int32_t T_enc, int32_t& lang_token,
                                  std::string& code) {
    const WhisperHParams& h = model.hparams;
    // The encoder result is read back to the host because the prefill graph takes it as an input
    // tensor, and allocating that graph resets the scheduler.
    s.enc_out_host.resize(size_t(h.enc_d_model) * size_t(T_enc));
    ggml_backend_tensor_get(s.enc_out.tensor, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    if (!ensure_compute_ctx(s, k_ctx_prompt)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const attn_decoder::DecoderGraph g =
        build_decoder_prefill_graph(s.compute_ctx, model, 1, T_enc, s.flash_decoder);
    if (g.graph == nullptr || g.token_ids == nullptr || g.encoder_out == nullptr || g.logits == nullptr) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!sched_alloc(s, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    // One start token at position 0 is enough: the language token is what the model expects next,
    // so its scores rank the languages.
    const int32_t start = h.decoder_start_token_id;
    ggml_backend_tensor_set(g.token_ids, &start, 0, sizeof(start));
    if (g.pos_ids != nullptr) {
        const int32_t zero = 0;
        ggml_backend_tensor_set(g.pos_ids, &zero, 0, sizeof(zero));
    }
    set_f32(g.encoder_out, s.enc_out_host);
    if (!sched_compute(s, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<float> scores(size_t(h.vocab_size));
    ggml_backend_tensor_get(g.logits, scores.data(), 0, scores.size() * sizeof(float));
    int32_t best = -1;
    for (size_t i = 0; i < model.language_token_ids.size() && i < model.language_codes.size(); ++i) {
        const int32_t id = model.language_token_ids[i];
        // Ids outside the vocabulary are skipped because they would index past the scores.
        // Comparing raw scores is enough for a maximum; on a tie the earlier table entry wins.
        if (id < 0 || id >= h.vocab_size) continue;
        if (best < 0 || scores[size_t(id)] > scores[size_t(model.language_token_ids[size_t(best)])]) {
            best = static_cast<int32_t>(i);
        }
    }
    if (best < 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    lang_token = model.language_token_ids[size_t(best)];
    code = model.language_codes[size_t(best)];
    return TRANSCRIBE_OK;
}

// One row's choice: suppression, timestamp rules, the draw and its score.
struct Chooser {
    // Holds references only, so a Chooser must not outlive the run that creates it.
    const WhisperModel& model;
    const Options& o;
    WhisperSession& s;

    // Changes `row` in place, so anything needing raw scores must read them first. `seq` is the
    // attempt so far, without the id being chosen; the caller records that one later. `first` adds
    // the bans for the opening token and selects the prompt counters rather than the step
    // counters.
    int32_t choose(float* row, const std::vector<int32_t>& seq, bool first, float t, std::mt19937& rng, float& lp) {
        const WhisperHParams& h = model.hparams;
        const int32_t V = o.V;
        int64_t t0 = steady_now_us();
        for (int32_t id : h.suppress_tokens) {
            if (id >= 0 && id < V) row[id] = k_neg_inf;
        }
        if (first) {
            for (int32_t id : h.begin_suppress_tokens) {
                if (id >= 0 && id < V) row[id] = k_neg_inf;
            }
        }
        int64_t t1 = steady_now_us();
        s.perf[first ? PERF_PROMPT_SUPPRESS : PERF_STEP_SUPPRESS].add(t1 - t0);
        // Comes after the fixed suppression because these rules compare the probability of
        // timestamps with that of text, and ids banned anyway must not count in it.
        apply_whisper_timestamp_rules(row, seq, o.want_ts, h.no_timestamps_token_id, o.ts_begin, V, o.eot,
                                      o.max_initial_ts);
        t0 = steady_now_us();
        s.perf[first ? PERF_PROMPT_TS : PERF_STEP_TS].add(t0 - t1);
        int32_t id = 0;
        if (t <= 0.0f) {
            id = sample_argmax_and_logprob(row, V, lp);
            s.perf[first ? PERF_PROMPT_SAMPLE : PERF_STEP_SAMPLE].add(steady_now_us() - t0);
        } else {
            id = sample_from_logits(row, V, t, rng, &s.sampler_scratch);
            t1 = steady_now_us();
            s.perf[first ? PERF_PROMPT_SAMPLE : PERF_STEP_SAMPLE].add(t1 - t0);
            // Scored on the same masked row the draw used, so lp belongs to the allowed ids alone.
            lp = logprob_of_token_hf(row, V, id, t);
            s.perf[first ? PERF_PROMPT_LOGPROB : PERF_STEP_LOGPROB].add(steady_now_us() - t1);
        }
        return id;
    }
};

// One decoded attempt of a window.
struct Attempt {
    std::vector<int32_t> tokens;
    std::vector<int32_t> text_tokens;
    bool ended_by_eot = false;
    // Sum and count cover every choice made, including the end token, although that one is never
    // put into `tokens`. The average therefore also reflects how sure the model was about
    // stopping.
    double logprob_sum = 0.0;
    int32_t sampled = 0;
    float avg_logprob = k_neg_inf;
    float compression_ratio = 0.0f;

    void record(int32_t id, int32_t ts_begin, int32_t V) {
        tokens.push_back(id);
        if (is_text_token(id, ts_begin, V)) text_tokens.push_back(id);
    }
    void score(int32_t eot, int32_t V) {
        // Scores of -0.2, -0.3 and -0.1 for two words and the end token give -0.6 / 3 = -0.2.
        // Without a choice the average is negative infinity, which fails any finite threshold.
        avg_logprob = sampled > 0 ? static_cast<float>(logprob_sum / sampled) : k_neg_inf;
        std::vector<int32_t> ids = tokens;
        // The end token is added to a copy, so it counts in the ratio but never reaches the text
        // or the history.
        if (ended_by_eot) ids.push_back(eot);
        compression_ratio = compute_compression_ratio_hf(ids, V);
    }
};

enum class Verdict { silence, accepted, retry };

// Silence is tested first and needs both signs: a weak average and a high no-speech probability.
// With thresholds of -1.0, 0.6 and 2.4, an average of -1.3 is silence at no-speech 0.7 but a retry
// at 0.3, while -0.5 is accepted at ratio 2.0 and retried at 3.0.
Verdict judge(const Attempt& a, float no_speech, const transcribe_whisper_run_ext& e) {
    if (a.avg_logprob < e.logprob_threshold && no_speech > e.no_speech_threshold) return Verdict::silence;
    if (a.avg_logprob >= e.logprob_threshold && a.compression_ratio <= e.compression_ratio_threshold) {
        return Verdict::accepted;
    }
    return Verdict::retry;
}

// ---- single run ----

class SingleRun {
public:
    SingleRun(WhisperSession& s, const WhisperModel& m) : s_(s), m_(m), h_(m.hparams) {}

    transcribe_status run(const float* pcm, int n_samples, const transcribe_run_params* params);

private:
    transcribe_status decode_window(int32_t seek, int32_t frames, int32_t T_enc);
    transcribe_status attempt(float t, bool first_attempt, int32_t T_enc, Attempt& a);
    transcribe_status prefill(const std::vector<int32_t>& prefix, bool first_attempt, int32_t T_enc, Attempt& a,
                              float t);
    transcribe_status generate(int32_t n, int32_t T_enc, bool first_attempt, float t, int32_t first_token, Attempt& a);
    void finish();

    WhisperSession& s_;
    const WhisperModel& m_;
    const WhisperHParams& h_;
    Options o_;
    std::mt19937 rng_;
    // Token runs of earlier windows in order, possibly with the caller's prompt as the first. They
    // are joined and cut only when a prefix is built.
    std::vector<std::vector<int32_t>> history_;
    std::vector<int32_t> all_text_;
    std::vector<int32_t> prefix_;
    // Position of the start-of-transcript token in prefix_, which is where the no-speech score is
    // read.
    size_t start_index_ = 0;
    // Whether the next window may see earlier text. decode_window sets it anew after each window.
    bool condition_ = false;
    bool first_window_ = true;
    float no_speech_ = 0.0f;
    std::vector<float> scores_;
    int64_t decode_start_ = 0;
    bool encoded_ = false;
    std::string detected_;
    int32_t last_advance_ = 0;
};

// Runs the whole prefix through the decoder in one pass, filling the cache from position 0. It
// then picks the first token and hands over to generate. The logits hold one row of V scores for
// each prefix position, and two of those rows are read.
transcribe_status SingleRun::prefill(const std::vector<int32_t>& prefix, bool first_attempt, int32_t T_enc,
                                     Attempt& a, float t) {
    const int32_t n = static_cast<int32_t>(prefix.size());
    const int32_t V = o_.V;
    int64_t t0 = steady_now_us();
    if (!ensure_compute_ctx(s_, k_ctx_prompt)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const int kv_pad = s_.flash_decoder && m_.plan.primary_kind == BackendKind::metal ? 32 : 1;
    const attn_decoder::DecoderGraph g =
        build_decoder_graph_kv(s_.compute_ctx, m_, s_.kv, n, 0, T_enc, kv_pad, s_.flash_decoder, false);
    if (g.graph == nullptr || g.token_ids == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    int64_t t1 = steady_now_us();
    s_.perf[PERF_PROMPT_BUILD].add(t1 - t0);
    if (!sched_alloc(s_, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: alloc_graph failed (prompt)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.token_ids, prefix.data(), 0, prefix.size() * sizeof(int32_t));
    if (g.pos_ids != nullptr) {
        std::vector<int32_t> pos(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) pos[size_t(i)] = i;
        ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    }
    // A position sees itself and what came before. The second condition matters if the mask has
    // more rows than the prompt: they must not see columns that hold no token.
    fill_mask(g.causal_mask, [n](int64_t c, int64_t r) { return c <= r && c < n; });
    fill_mask(g.cross_mask, [T_enc](int64_t c, int64_t) { return c < T_enc; });
    t0 = steady_now_us();
    s_.perf[PERF_PROMPT_ALLOC].add(t0 - t1);
    if (!sched_compute(s_, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    t1 = steady_now_us();
    s_.perf[PERF_PROMPT_COMPUTE].add(t1 - t0);
    // Advanced only after a successful compute, so the count never covers positions that were not
    // written.
    s_.kv.n_past = s_.kv.n_used = n;

    if (first_attempt && first_window_ && debug::enabled()) {
        const auto dump = [](const char* name, const ggml_tensor* t, const char* stage) {
            if (t != nullptr) debug::dump_tensor(name, t, stage);
        };
        dump("dec.token_emb", g.token_emb, "decoder.embedding");
        dump("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
        dump("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
        char name[GGML_MAX_NAME], stage[GGML_MAX_NAME];
        for (size_t b = 0; b < g.block_taps.size() && b < size_t(h_.dec_n_layers); ++b) {
            std::snprintf(name, sizeof(name), "dec.block.%zu.out", b);
            std::snprintf(stage, sizeof(stage), "decoder.block%zu.out", b);
            dump(name, g.block_taps[b], stage);
        }
        dump("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
        dump("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
        dump("dec.logits", g.logits, "decoder.logits");
    }
    // Read once per window. Later attempts run the same prefix over the same audio and differ only
    // in how they choose, so the value still holds for them.
    if (first_attempt) {
        no_speech_ = 0.0f;
        if (h_.no_timestamps_token_id >= 1 && V >= h_.no_timestamps_token_id) {
            ggml_backend_tensor_get(g.logits, scores_.data(), start_index_ * size_t(V) * sizeof(float),
                                    size_t(V) * sizeof(float));
            // The no-speech token is taken as the id just before the no-timestamps token. The
            // guard above keeps that id from going negative.
            no_speech_ = no_speech_probability(scores_.data(), V, h_.no_timestamps_token_id - 1);
        }
    }
    // The last prefix position predicts the first new token. This overwrites scores_, so the
    // no-speech row has to be evaluated before.
    ggml_backend_tensor_get(g.logits, scores_.data(), size_t(n - 1) * size_t(V) * sizeof(float),
                            size_t(V) * sizeof(float));
    t0 = steady_now_us();
    s_.perf[PERF_PROMPT_TGET].add(t0 - t1);
    Chooser chooser{m_, o_, s_};
    float lp = k_neg_inf;
    // a.tokens is still empty here, which is what turns on the rules for the first timestamp.
    const int32_t first = chooser.choose(scores_.data(), a.tokens, true, t, rng_, lp);
    a.logprob_sum = lp;
    a.sampled = 1;
    s_.perf[PERF_PROMPT_HOST].add(steady_now_us() - t0);
    return generate(n, T_enc, first_attempt, t, first, a);
}

transcribe_status SingleRun::generate(int32_t n, int32_t T_enc, bool first_attempt, float t, int32_t token,
                                      Attempt& a) {
    const int32_t V = o_.V;
    // On a GPU one graph is built for a fixed window and run for each token with new inputs.
    // Elsewhere, and while debugging, each token gets its own graph, which also gives the dump
    // below a tensor to read.
    const bool use_step = is_gpu_kind(m_.plan.primary_kind) && !debug::enabled();
    const int kv_pad = s_.flash_decoder && m_.plan.primary_kind == BackendKind::metal ? 32 : 1;
    // Picks a power of two with at least 256 free positions after the prompt, capped by the
    // context. With n = 4 the 256 is below 260, so C becomes 512, and a context of 448 brings it
    // down to 448.
    int32_t C = 256;
    while (C < n + 256) C *= 2;
    C = std::min(C, o_.n_ctx);
    attn_decoder::StepGraph sg;
    std::vector<ggml_fp16_t> mask;
    if (use_step) {
        int64_t t0 = steady_now_us();
        if (!ensure_compute_ctx(s_, k_ctx_step)) return TRANSCRIBE_ERR_GGUF_LOAD;
        sg = build_step_graph(s_.compute_ctx, m_, s_.kv, C, T_enc, s_.flash_decoder);
        if (sg.graph == nullptr || sg.logits == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: build_step_graph failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        int64_t t1 = steady_now_us();
        s_.perf[PERF_STEP_BUILD].add(t1 - t0);
        if (!sched_alloc(s_, sg.graph)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // One entry per cache position, hidden until it is filled. The prompt's positions are
        // opened here, and each step opens its own, so unused or old cache rows never take part in
        // attention.
        mask.assign(size_t(sg.mask->ne[0]), ggml_fp32_to_fp16(k_neg_inf));
        for (int32_t i = 0; i < n && i < int32_t(mask.size()); ++i) mask[size_t(i)] = ggml_fp32_to_fp16(0.0f);
        fill_mask(sg.cross_mask, [T_enc](int64_t c, int64_t) { return c < T_enc; });
        s_.perf[PERF_STEP_ALLOC].add(steady_now_us() - t1);
    }
    Chooser chooser{m_, o_, s_};
    for (int step = 0;; ++step) {
        // Tested before recording, so the end token never appears in a.tokens.
        if (token == o_.eot) {
            a.ended_by_eot = true;
            return TRANSCRIBE_OK;
        }
        if (s_.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        a.record(token, o_.ts_begin, V);
        const int32_t p = s_.kv.n_past;
        // A full context ends the attempt normally: the token just recorded is kept, but there is
        // no position left to feed it.
        if (p >= o_.n_ctx) return TRANSCRIBE_OK;
        if (use_step && p >= sg.n_kv) {
            log_msg(TRANSCRIBE_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", sg.n_kv, p);
            return TRANSCRIBE_OK;
        }
        int64_t t0 = steady_now_us();
        int64_t t1 = t0;
        if (use_step) {
            const int64_t row = p;
            ggml_backend_tensor_set(sg.token_id, &token, 0, sizeof(token));
            ggml_backend_tensor_set(sg.pos_id, &p, 0, sizeof(p));
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof(row));
            // The current position has to be visible to itself before the graph runs. The mask is
            // then uploaded whole, as the step graph keeps no copy of its own on the host.
            mask[size_t(p)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            t1 = steady_now_us();
            s_.perf[PERF_STEP_ALLOC].add(t1 - t0);
            if (!sched_compute(s_, sg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
            t0 = steady_now_us();
            s_.perf[PERF_STEP_COMPUTE].add(t0 - t1);
            ggml_backend_tensor_get(sg.logits, scores_.data(), 0, size_t(V) * sizeof(float));
        } else {
            if (!ensure_compute_ctx(s_, k_ctx_step_kv)) return TRANSCRIBE_ERR_GGUF_LOAD;
            const attn_decoder::DecoderGraph g =
                build_decoder_graph_kv(s_.compute_ctx, m_, s_.kv, 1, p, T_enc, kv_pad, s_.flash_decoder, true);
            if (g.graph == nullptr || g.token_ids == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
            t1 = steady_now_us();
            s_.perf[PERF_STEP_BUILD].add(t1 - t0);
            if (!sched_alloc(s_, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
            ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof(token));
            if (g.pos_ids != nullptr) ggml_backend_tensor_set(g.pos_ids, &p, 0, sizeof(p));
            // The single row stands for position p and sees positions 0 to p of the cache.
            fill_mask(g.causal_mask, [p](int64_t c, int64_t) { return c <= p; });
            fill_mask(g.cross_mask, [T_enc](int64_t c, int64_t) { return c < T_enc; });
            t0 = steady_now_us();
            s_.perf[PERF_STEP_ALLOC].add(t0 - t1);
            if (!sched_compute(s_, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
            t1 = steady_now_us();
            s_.perf[PERF_STEP_COMPUTE].add(t1 - t0);
            if (first_attempt && first_window_ && step + 1 == 20) {
                debug::dump_tensor("dec.logits_raw.gen20", g.logits, "decoder.logits_raw.gen20");
            }
            t0 = t1;
            ggml_backend_tensor_get(g.logits, scores_.data(), 0, size_t(V) * sizeof(float));
        }
        t1 = steady_now_us();
        s_.perf[PERF_STEP_TGET].add(t1 - t0);
        s_.kv.n_past = s_.kv.n_used = p + 1;
        float lp = k_neg_inf;
        token = chooser.choose(scores_.data(), a.tokens, false, t, rng_, lp);
        a.logprob_sum += lp;
        ++a.sampled;
        s_.perf[PERF_STEP_HOST].add(steady_now_us() - t1);
        // Together with the recording at the top of the loop this limits an attempt to k_max_steps
        // recorded tokens.
        if (step + 1 >= k_max_steps) return TRANSCRIBE_OK;
    }
}

transcribe_status SingleRun::attempt(float t, bool first_attempt, int32_t T_enc, Attempt& a) {
    // Setting the counts to zero is enough to start over: the next prefill writes the
    // self-attention rows again from position 0. The cross-attention part belongs to the window
    // and is reused by all its attempts.
    s_.kv.n_past = s_.kv.n_used = 0;
    a = Attempt{};
    const transcribe_status st = prefill(prefix_, first_attempt, T_enc, a, t);
    // An abort is passed on unchanged so that run can still publish the finished windows; every
    // other failure is logged and becomes one load error.
    if (st == TRANSCRIBE_ERR_ABORTED) return st;
    if (st != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: decoding failed at temperature %.2f", double(t));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    a.score(o_.eot, o_.V);
    return TRANSCRIBE_OK;
}

transcribe_status SingleRun::decode_window(int32_t seek, int32_t frames, int32_t T_enc) {
    Attempt a;
    Verdict verdict = Verdict::retry;
    size_t used = 0;
    // Tries each temperature until one is accepted or judged silent. If the list runs out, the
    // last attempt is used although its verdict is still a retry.
    for (size_t i = 0; i < o_.temps.size(); ++i) {
        if (transcribe_status st = attempt(o_.temps[i], i == 0, T_enc, a); st != TRANSCRIBE_OK) return st;
        used = i;
        verdict = judge(a, no_speech_, o_.ext);
        if (verdict != Verdict::retry) break;
    }
    const bool silence = verdict == Verdict::silence;
    if (silence) {
        // With the tokens gone, the splitting below returns no segments and no text is added. The
        // trace still shows the scores that led to this verdict.
        a.tokens.clear();
        a.text_tokens.clear();
    }
    const float t = o_.temps[used];
    transcribe_whisper_chunk_trace trace;
    transcribe_whisper_chunk_trace_init(&trace);
    trace.start_ms = 10 * int64_t(seek);
    trace.end_ms = 10 * (int64_t(seek) + frames);
    trace.temperature = t;
    trace.compression_ratio = a.compression_ratio;
    trace.avg_logprob = a.avg_logprob;
    trace.no_speech_prob = no_speech_;
    trace.is_silence = silence ? 1 : 0;
    trace.attempt = static_cast<int32_t>(used);
    s_.chunk_traces.push_back(trace);
    // Text that needed a temperature of 0.5 or more is not shown to the next window, since
    // unreliable text used as context tends to spread its errors. This window's prefix is already
    // built, so only the next one is affected.
    condition_ = t < 0.5f ? o_.ext.condition_on_prev_tokens != 0 : false;
    WhisperSegmentResult seg = whisper_retrieve_segment(a.tokens, m_.text_tokenizer, 10 * int64_t(seek), frames,
                                                        o_.want_ts, o_.ts_begin, o_.V);
    for (auto& e : seg.segments) s_.segments.push_back(std::move(e));
    if (!silence) {
        for (auto& run : seg.segment_tokens) history_.push_back(std::move(run));
    }
    all_text_.insert(all_text_.end(), a.text_tokens.begin(), a.text_tokens.end());
    // Zero tells run to move by the whole window. That covers silence as well as a last timestamp
    // at the very window start, which would otherwise decode the same audio forever.
    last_advance_ = !silence && seg.seek_advance > 0 ? seg.seek_advance : 0;
    return TRANSCRIBE_OK;
}

transcribe_status SingleRun::run(const float* pcm, int n_samples, const transcribe_run_params* params) {
    if (s_.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    s_.perf = {};
    s_.n_windows = 0;
    const int64_t start = steady_now_us();
    if (!m_.mel.has_value()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int32_t N = h_.fe_n_samples > 0 ? h_.fe_n_samples : k_default_n_samples;
    const int32_t nb_max = h_.fe_nb_max_frames > 0 ? h_.fe_nb_max_frames : k_default_nb_max_frames;
    const int32_t M = h_.num_mel_bins;
    // Audio that fits one window is padded to exactly N samples and must give exactly nb_max
    // frames, so it takes a single pass. Longer audio goes to the front end as it is and is cut
    // into windows by frames.
    const bool short_form = n_samples <= N;
    std::vector<float> padded;
    const float* input = pcm;
    uint64_t n_input = uint64_t(n_samples);
    if (short_form) {
        padded.assign(size_t(N), 0.0f);
        std::copy(pcm, pcm + n_samples, padded.begin());
        input = padded.data();
        n_input = uint64_t(N);
    }
    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    if (transcribe_status st = m_.mel->compute(input, n_input, mel, n_mels, n_frames, 0); st != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", static_cast<int>(st));
        return st;
    }
    if (n_mels != M) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", n_mels, M);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (short_form && n_frames != nb_max) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", n_frames, nb_max);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (n_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: the front end returned no frames");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s_.mel_frames.resize(size_t(n_frames) * size_t(M));
    for (int32_t m = 0; m < M; ++m) {
        for (int32_t f = 0; f < n_frames; ++f) {
            // Turns the mel-by-mel layout into frame after frame. A window is then one contiguous
            // range that a single copy can take, whatever its start.
            s_.mel_frames[size_t(f) * size_t(M) + size_t(m)] = mel[size_t(m) * size_t(n_frames) + size_t(f)];
        }
    }
    s_.frontend_us = steady_now_us() - start;

    s_.clear_result();
    s_.chunk_traces.clear();
    if (transcribe_status st = resolve_task_language(m_, params, true, o_); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = resolve_prompt(m_, params, true, o_); st != TRANSCRIBE_OK) return st;
    // A given seed makes the run repeatable. The generator is seeded once, and its draws continue
    // across attempts and windows, so the result of a late window also depends on how many draws
    // came before.
    if (o_.ext.seed != 0) {
        rng_.seed(o_.ext.seed);
    } else {
        std::random_device device;
        rng_.seed(device());
    }
    // In this mode the prompt enters as the oldest piece of history, so later text pushes it out
    // once the limit P is reached. When conditioning is off, the prompt is used directly for the
    // first window instead.
    if (o_.ext.prompt_condition == WHISPER_PROMPT_FIRST_SEGMENT && !o_.prompt.empty()) history_.push_back(o_.prompt);
    condition_ = o_.ext.condition_on_prev_tokens != 0;
    scores_.assign(size_t(o_.V), 0.0f);

    std::vector<float> window(size_t(nb_max) * size_t(M));
    for (int32_t seek = 0; seek < n_frames;) {
        if (s_.abort_requested()) {
            finish();
            return TRANSCRIBE_ERR_ABORTED;
        }
        ++s_.n_windows;
        const int32_t frames = std::min(nb_max, n_frames - seek);
        // Clears the previous window's frames, so a short last window is followed by zeros and not
        // by old audio.
        std::fill(window.begin(), window.end(), 0.0f);
        std::copy(s_.mel_frames.begin() + std::ptrdiff_t(size_t(seek) * size_t(M)),
                  s_.mel_frames.begin() + std::ptrdiff_t(size_t(seek + frames) * size_t(M)), window.begin());
        const int64_t enc_start = steady_now_us();
        int32_t T_enc = 0;
        if (transcribe_status st =
                run_whisper_encoder_on_window(s_, m_, window.data(), M, nb_max, seek == 0, T_enc);
            st != TRANSCRIBE_OK) {
            return st;
        }
        // Language, decoding clock and encoder time are taken on the first window only. Encoder
        // work for later windows therefore counts as decoding time.
        if (seek == 0) {
            s_.encode_us = steady_now_us() - enc_start;
            decode_start_ = steady_now_us();
            encoded_ = true;
            // Detected once and then kept for all windows, so the language can't change within a
            // recording.
            if (o_.lang_token < 0 && o_.multilingual && !m_.language_token_ids.empty()) {
                if (detect_language(s_, m_, T_enc, o_.lang_token, detected_) != TRANSCRIBE_OK) {
                    log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: language detection failed");
                    return TRANSCRIBE_ERR_GGUF_LOAD;
                }
            }
        }
        if (o_.multilingual && o_.lang_token < 0) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: could not resolve a decoder language token");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // The previous-text part, then the start of transcript and the task.
        prefix_.clear();
        const transcribe_whisper_run_ext& e = o_.ext;
        if (condition_ && !history_.empty() && o_.sop >= 0) {
            prefix_.push_back(o_.sop);
            // Here the prompt stands in front of every window, and P cuts the history separately
            // from the prompt.
            if (e.prompt_condition == WHISPER_PROMPT_ALL_SEGMENTS) {
                prefix_.insert(prefix_.end(), o_.prompt.begin(), o_.prompt.end());
            }
            std::vector<int32_t> joined;
            for (const auto& run : history_) {
                // A run cut at an unfinished tail ends in two timestamps, while the next run
                // starts with one as well. The second of the pair is dropped: T+0, a, T+100, T+100
                // joins as T+0, a, T+100. A run ending in text and one timestamp is kept whole.
                const bool ts_closed = run.size() >= 3 && run[run.size() - 2] >= o_.ts_begin &&
                                       run[run.size() - 2] < o_.V;
                joined.insert(joined.end(), run.begin(), ts_closed ? run.end() - 1 : run.end());
            }
            // Takes the most recent P tokens of the joined history; this may start in the middle
            // of a run.
            const size_t take = std::min(size_t(o_.P), joined.size());
            prefix_.insert(prefix_.end(), joined.end() - std::ptrdiff_t(take), joined.end());
        } else if (!o_.prompt.empty() && o_.sop >= 0 &&
                   (seek == 0 || e.prompt_condition == WHISPER_PROMPT_ALL_SEGMENTS)) {
            prefix_.push_back(o_.sop);
            prefix_.insert(prefix_.end(), o_.prompt.begin(), o_.prompt.end());
        }
        // Noted before the start token goes in, so it is that token's index whatever precedes it.
        // The order that follows is fixed: start, language, task, then the no-timestamps token if
        // timestamps are off.
        start_index_ = prefix_.size();
        prefix_.push_back(h_.decoder_start_token_id);
        if (o_.multilingual) {
            prefix_.push_back(o_.lang_token);
            prefix_.push_back(o_.task_token);
        }
        if (!o_.want_ts) prefix_.push_back(h_.no_timestamps_token_id);
        for (int32_t id : prefix_) {
            // Ids of the file's keys and tables index the embedding.
            if (id < 0 || id >= o_.V) {
                log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: decoder prompt id %d is outside the vocabulary (%d)", id,
                        o_.V);
                return TRANSCRIBE_ERR_GGUF_LOAD;
            }
        }
        // At least one position must stay free for generated text. Large prompts are caught here,
        // as their length limit may come from the caller.
        if (prefix_.size() >= size_t(o_.n_ctx)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                    static_cast<int>(prefix_.size()), static_cast<long long>(o_.n_ctx));
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        // The cache is kept across windows and runs as long as its sizes match. A batched run
        // leaves one with more rows, which is replaced here.
        if (s_.kv.ctx == nullptr || s_.kv.n_batch != 1 || s_.kv.n_ctx != o_.n_ctx || s_.kv.n_audio_ctx != T_enc) {
            s_.kv.free();
            if (!kv_cache_init(s_.kv, m_.plan.primary, o_.n_ctx, T_enc, h_.dec_d_model, h_.dec_n_layers,
                               kv_type_for(m_, s_.precision))) {
                log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: KV cache init failed");
                return TRANSCRIBE_ERR_BACKEND;
            }
        }
        // Cross keys and values of this window.
        int64_t t0 = steady_now_us();
        if (!ensure_compute_ctx(s_, k_ctx_cross)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const attn_decoder::DecoderGraph cross =
            build_cross_kv_graph(s_.compute_ctx, m_, s_.kv, s_.enc_out.tensor, T_enc);
        int64_t t1 = steady_now_us();
        s_.perf[PERF_CROSS_BUILD].add(t1 - t0);
        if (!sched_alloc(s_, cross.graph)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: alloc_graph failed (cross_kv)");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        t0 = steady_now_us();
        s_.perf[PERF_CROSS_ALLOC].add(t0 - t1);
        if (const ggml_status st = ggml_backend_sched_graph_compute(s_.sched, cross.graph);
            st != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(st));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        s_.perf[PERF_CROSS_COMPUTE].add(steady_now_us() - t0);
        // Has to be set before decode_window, whose graphs read the cross keys and values that
        // were just computed for this audio.
        s_.kv.cross_ready = true;

        last_advance_ = 0;
        if (transcribe_status st = decode_window(seek, frames, T_enc); st != TRANSCRIBE_OK) {
            // An abort publishes what earlier windows produced. Other errors return without
            // setting a result.
            if (st == TRANSCRIBE_ERR_ABORTED) finish();
            return st;
        }
        first_window_ = false;
        // Long audio resumes at the last closed timestamp, so an unfinished sentence is decoded
        // again from its start. Either branch adds at least one frame, which guarantees that the
        // loop ends.
        seek += !short_form && last_advance_ > 0 ? last_advance_ : frames;
    }
    finish();
    return TRANSCRIBE_OK;
}

void SingleRun::finish() {
    // An abort before the first encoder pass leaves the decoding clock unset, so the time is
    // reported as 0.
    s_.decode_us = encoded_ ? steady_now_us() - decode_start_ : 0;
    s_.text = trim(m_.text_tokenizer.decode(all_text_.data(), static_cast<int32_t>(all_text_.size())));
    // Without timestamps the result still has one segment, carrying the whole text and no times of
    // its own.
    if (!o_.want_ts) {
        transcribe_session::SegmentEntry e;
        e.text = s_.text;
        s_.segments.push_back(std::move(e));
    }
    s_.timestamp_kind = o_.want_ts ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
    // Only a detected language is written here; one given by the caller is not.
    if (!detected_.empty()) s_.language = detected_;
    s_.has_result = 1;
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) print_whisper_perf(s_);
}

// ---- batched run ----

struct BatchItem {
    std::vector<float> mel;  // frame-major, nb_max frames
    bool mel_ok = false;
    std::vector<float> enc;  // [d, T_enc]
    int32_t T_enc = 0;
    int32_t lang_token = -1;
    std::string detected;
    std::vector<int32_t> prefix;
    Attempt attempt;
    float no_speech = 0.0f;
    std::mt19937 rng;
    // Cleared once an attempt is accepted, judged silent or was the last one. A closed row still
    // runs through the graph with filler input, but its scores are ignored.
    bool open = false;  // still decoded in this tier
    bool settled = false;
    bool silence = false;
    // The row has ended in the current attempt, while `open` spans all temperatures. A finished
    // row that fails judge starts again at the next one.
    bool finished = false;  // this attempt
    int32_t next = 0;       // the token fed at the next position
};

class BatchRun {
public:
    BatchRun(WhisperSession& s, const WhisperModel& m) : s_(s), m_(m), h_(m.hparams) {}

    // 0 with `batched` listing the items it decoded, or the failure status.
    transcribe_status run(const float* const* pcm, const int* n_samples, int n_items,
                          std::vector<transcribe_session::ResultSet>& results, std::vector<int>& long_items);

    // Has to be filled by resolve_task_language and resolve_prompt before run is called.
    Options o;

private:
    transcribe_status build_step(int32_t n_kv);
    transcribe_status step(int32_t p);
    transcribe_status decode_tier(float t, bool first_attempt);
    transcribe_session::ResultSet settle(BatchItem& item) const;

    WhisperSession& s_;
    const WhisperModel& m_;
    const WhisperHParams& h_;
    std::vector<BatchItem> items_;
    std::vector<int> batched_;
    // Number of rows in the graph and cache. It equals the number of inputs, so a row's index is
    // the item's index, and items that are not batched leave their row idle.
    int32_t B_ = 0;
    int32_t T_max_ = 0;
    // Cache positions the current graph attends to. It starts at initial_window_ and grows up to
    // the size of the cache.
    int32_t window_ = 0;
    int32_t initial_window_ = 0;
    attn_decoder::BatchStepGraph sg_;
    std::vector<ggml_fp16_t> self_mask_;
    std::vector<ggml_fp16_t> cross_mask_;
    std::vector<float> logits_;
};

// Also called in the middle of decoding to widen the window. That is possible because keys and
// values live in the session's cache, not in the graph. The cross mask is an input of the graph,
// so it has to be uploaded after each new allocation.
transcribe_status BatchRun::build_step(int32_t n_kv) {
    if (!ensure_compute_ctx(s_, k_ctx_batch_step)) return TRANSCRIBE_ERR_GGUF_LOAD;
    sg_ = attn_decoder::build_step_graph_batched(s_.compute_ctx, m_.dec_view, decoder_params(h_, 1, false), s_.kv,
                                                 n_kv, T_max_, B_, s_.flash_decoder);
    if (sg_.graph == nullptr || sg_.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc(s_, sg_.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run_batch: sched_alloc_graph failed (step)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(sg_.cross_mask, cross_mask_.data(), 0, cross_mask_.size() * sizeof(ggml_fp16_t));
    window_ = n_kv;
    return TRANSCRIBE_OK;
}

// Feeds every row's `next` at position p and leaves the scores in logits_.
transcribe_status BatchRun::step(int32_t p) {
    if (p >= window_) {
        const int32_t grown = grow_attended_length(window_, p, s_.kv.n_ctx);
        // No growth means the cache itself is full, and running on would write past it.
        if (grown <= p) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run_batch: position %d is past the cache (%d)", p, s_.kv.n_ctx);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (transcribe_status st = build_step(grown); st != TRANSCRIBE_OK) return st;
    }
    const int64_t t0 = steady_now_us();
    // Rows without a live token still need a valid id, because the graph computes all rows
    // together. The end token serves, or 0 if it lies outside the vocabulary.
    const int32_t filler = o.eot >= 0 && o.eot < o.V ? o.eot : 0;
    std::vector<int32_t> ids(size_t(B_), filler), pos(size_t(B_), p);
    std::vector<int64_t> rows(size_t(B_), p);
    for (int b : batched_) {
        if (items_[size_t(b)].open && !items_[size_t(b)].finished) ids[size_t(b)] = items_[size_t(b)].next;
    }
    // Rebuilt on each step since the window may have changed size. Every row is opened up to p,
    // idle ones too, as a row with nothing visible would turn its softmax into NaN.
    self_mask_.assign(size_t(window_) * size_t(B_), ggml_fp32_to_fp16(k_neg_inf));
    for (int32_t b = 0; b < B_; ++b) {
        for (int32_t j = 0; j <= p; ++j) self_mask_[size_t(b) * size_t(window_) + size_t(j)] = ggml_fp32_to_fp16(0.0f);
    }
    ggml_backend_tensor_set(sg_.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(sg_.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(sg_.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(sg_.self_mask, self_mask_.data(), 0, self_mask_.size() * sizeof(ggml_fp16_t));
    if (!sched_compute(s_, sg_.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run_batch: step compute failed at position %d", p);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s_.perf[PERF_STEP_COMPUTE].add(steady_now_us() - t0);
    ggml_backend_tensor_get(sg_.logits, logits_.data(), 0, logits_.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Decodes all open rows at one temperature in lockstep: every row is at the same position in each
// step. That needs prefixes of equal length, which holds because the items share the options and
// the prompt and differ only in the language id.
transcribe_status BatchRun::decode_tier(float t, bool first_attempt) {
    Chooser chooser{m_, o, s_};
    const int32_t V = o.V;
    const int32_t L = static_cast<int32_t>(items_[size_t(batched_.front())].prefix.size());
    // Counts back from the end of the prefix: three tokens for start, language and task or one for
    // start alone, plus one if timestamps are off. A multilingual prefix of four tokens without
    // timestamps gives 4 - 3 - 1 = 0.
    const size_t start_index = items_[size_t(batched_.front())].prefix.size() - (o.multilingual ? 3 : 1) -
                               (o.want_ts ? 0 : 1);
    // Goes back to the small window, as each temperature writes the cache again from position 0.
    // Older rows beyond the current position stay hidden by the mask.
    if (transcribe_status st = build_step(initial_window_); st != TRANSCRIBE_OK) return st;
    for (int b : batched_) {
        BatchItem& it = items_[size_t(b)];
        if (!it.open) continue;
        it.attempt = Attempt{};
        it.finished = false;
    }
    // The prompt, position by position.
    for (int32_t p = 0; p < L; ++p) {
        if (s_.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        for (int b : batched_) items_[size_t(b)].next = items_[size_t(b)].prefix[size_t(p)];
        if (transcribe_status st = step(p); st != TRANSCRIBE_OK) return st;
        for (int b : batched_) {
            BatchItem& it = items_[size_t(b)];
            if (!it.open) continue;
            float* row = logits_.data() + size_t(b) * size_t(V);
            // Read before choose, which changes the row. With a prefix of one token both happen at
            // the same position.
            if (first_attempt && size_t(p) == start_index && h_.no_timestamps_token_id >= 1 &&
                V >= h_.no_timestamps_token_id) {
                it.no_speech = no_speech_probability(row, V, h_.no_timestamps_token_id - 1);
            }
            if (p == L - 1) {
                float lp = k_neg_inf;
                // Each row draws from its own generator, so one item's result doesn't depend on
                // how many draws the others need.
                it.next = chooser.choose(row, it.attempt.tokens, true, t, it.rng, lp);
                it.attempt.logprob_sum = lp;
                it.attempt.sampled = 1;
            }
        }
    }
    // Generation: every open row records its token, then all step together.
    for (int k = 0;; ++k) {
        bool any = false;
        for (int b : batched_) {
            BatchItem& it = items_[size_t(b)];
            if (!it.open || it.finished) continue;
            if (it.next == o.eot) {
                it.attempt.ended_by_eot = true;
                it.finished = true;
                continue;
            }
            it.attempt.record(it.next, o.ts_begin, V);
            any = true;
        }
        // The recorded tokens go to position L + k. The loop ends when no row has a token to feed
        // or the cache is full; tokens recorded just before that stay in the result.
        const int32_t p = L + k;
        if (!any || p >= s_.kv.n_ctx) break;
        if (s_.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        if (transcribe_status st = step(p); st != TRANSCRIBE_OK) return st;
        for (int b : batched_) {
            BatchItem& it = items_[size_t(b)];
            if (!it.open || it.finished) continue;
            float lp = k_neg_inf;
            it.next = chooser.choose(logits_.data() + size_t(b) * size_t(V), it.attempt.tokens, false, t, it.rng, lp);
            it.attempt.logprob_sum += lp;
            ++it.attempt.sampled;
        }
        if (k + 1 >= k_max_steps) break;
    }
    for (int b : batched_) {
        BatchItem& it = items_[size_t(b)];
        if (it.open) it.attempt.score(o.eot, V);
    }
    return TRANSCRIBE_OK;
}

// Builds the result of a settled item. Batched items span one window starting at 0, so the seek
// advance from the splitting is not needed here.
transcribe_session::ResultSet BatchRun::settle(BatchItem& it) const {
    transcribe_session::ResultSet r;
    if (it.silence) {
        it.attempt.tokens.clear();
        it.attempt.text_tokens.clear();
    }
    const int32_t nb_max = h_.fe_nb_max_frames > 0 ? h_.fe_nb_max_frames : k_default_nb_max_frames;
    const std::vector<int32_t>& text = it.attempt.text_tokens;
    r.text = trim(m_.text_tokenizer.decode(text.data(), static_cast<int32_t>(text.size())));
    if (o.want_ts) {
        r.segments = whisper_retrieve_segment(it.attempt.tokens, m_.text_tokenizer, 0, nb_max, true, o.ts_begin, o.V)
                         .segments;
        r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    } else {
        transcribe_session::SegmentEntry e;
        e.text = r.text;
        r.segments.push_back(std::move(e));
        r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    }
    r.language = it.detected;
    r.has_result = 1;
    r.status = TRANSCRIBE_OK;
    return r;
}

transcribe_status BatchRun::run(const float* const* pcm, const int* n_samples, int n_items,
                                std::vector<transcribe_session::ResultSet>& results, std::vector<int>& long_items) {
    const int32_t N = h_.fe_n_samples > 0 ? h_.fe_n_samples : k_default_n_samples;
    const int32_t nb_max = h_.fe_nb_max_frames > 0 ? h_.fe_nb_max_frames : k_default_nb_max_frames;
    const int32_t M = h_.num_mel_bins;
    const int32_t d = h_.enc_d_model;
    items_.assign(size_t(n_items), BatchItem{});
    std::vector<int> candidates;
    // Sorts the inputs three ways: unusable ones get their error at once and take no further part,
    // those longer than a window go to the single run, and the rest are candidates for the batch.
    for (int i = 0; i < n_items; ++i) {
        if (pcm[i] == nullptr || n_samples[i] < 1) {
            results[size_t(i)].status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        } else if (n_samples[i] > N) {
            long_items.push_back(i);
        } else {
            candidates.push_back(i);
        }
    }
    // Log-mels in parallel, one front-end worker each.
    int64_t t0 = steady_now_us();
    const int threads = s_.n_threads > 0 ? s_.n_threads : std::min(8, hardware_threads());
    // Each worker writes only to its own item, so no locking is needed. A failure is recorded by
    // leaving mel_ok false, while the return value stays true and the other items carry on.
    parallel_for_all(static_cast<int>(candidates.size()), threads, [&](int k) {
        const int i = candidates[size_t(k)];
        BatchItem& it = items_[size_t(i)];
        std::vector<float> padded(size_t(N), 0.0f);
        std::copy(pcm[i], pcm[i] + std::min(n_samples[i], N), padded.begin());
        std::vector<float> mel;
        int32_t n_mels = 0, n_frames = 0;
        if (m_.mel->compute(padded.data(), uint64_t(N), mel, n_mels, n_frames, 1) != TRANSCRIBE_OK || n_mels != M ||
            n_frames < 1) {
            return true;
        }
        // Always nb_max frames, padded with zeros or cut, so the encoder sees the same input size
        // for each item.
        it.mel.assign(size_t(nb_max) * size_t(M), 0.0f);
        for (int32_t f = 0; f < std::min(n_frames, nb_max); ++f) {
            for (int32_t m = 0; m < M; ++m) {
                it.mel[size_t(f) * size_t(M) + size_t(m)] = mel[size_t(m) * size_t(n_frames) + size_t(f)];
            }
        }
        it.mel_ok = true;
        return true;
    });
    const int64_t mel_us = steady_now_us() - t0;

    // Encoders one by one; a failing item joins the long group.
    t0 = steady_now_us();
    for (int i : candidates) {
        BatchItem& it = items_[size_t(i)];
        if (s_.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        int32_t T_enc = 0;
        if (!it.mel_ok ||
            run_whisper_encoder_on_window(s_, m_, it.mel.data(), M, nb_max, batched_.empty(), T_enc) != TRANSCRIBE_OK ||
            T_enc < 1) {
            long_items.push_back(i);
            continue;
        }
        it.T_enc = T_enc;
        it.enc.resize(size_t(d) * size_t(T_enc));
        // The session has one encoder output, shared by all items, so it is copied out before the
        // next item runs.
        ggml_backend_tensor_get(s_.enc_out.tensor, it.enc.data(), 0, it.enc.size() * sizeof(float));
        it.lang_token = o.lang_token;
        // A failed detection isn't fatal for the batch: the item goes to the single run, which
        // tries again and reports its own error if that fails too.
        if (it.lang_token < 0 && o.multilingual && !m_.language_token_ids.empty() &&
            detect_language(s_, m_, T_enc, it.lang_token, it.detected) != TRANSCRIBE_OK) {
            it.lang_token = -1;
        }
        if (o.multilingual && it.lang_token < 0) {
            long_items.push_back(i);
            continue;
        }
        // Each item is a single first window, so the prompt applies in either prompt mode and
        // there is no history to add.
        if (!o.prompt.empty() && o.sop >= 0) {
            it.prefix.push_back(o.sop);
            it.prefix.insert(it.prefix.end(), o.prompt.begin(), o.prompt.end());
        }
        it.prefix.push_back(h_.decoder_start_token_id);
        if (o.multilingual) {
            it.prefix.push_back(it.lang_token);
            it.prefix.push_back(o.task_token);
        }
        if (!o.want_ts) it.prefix.push_back(h_.no_timestamps_token_id);
        const bool ids_ok =
            std::all_of(it.prefix.begin(), it.prefix.end(), [&](int32_t id) { return id >= 0 && id < o.V; });
        // An unusable prefix also goes to the single run, whose checks log the reason and return
        // the matching status.
        if (!ids_ok || it.prefix.size() >= size_t(o.n_ctx)) {
            long_items.push_back(i);
            continue;
        }
        batched_.push_back(i);
        T_max_ = std::max(T_max_, T_enc);
    }
    const int64_t enc_us = steady_now_us() - t0;
    if (batched_.empty()) return TRANSCRIBE_OK;

    t0 = steady_now_us();
    B_ = n_items;
    const int32_t L = static_cast<int32_t>(items_[size_t(batched_.front())].prefix.size());
    // The cache holds the KV window; the step graph attends 256 rows at
    // first and doubles them as positions reach the end.
    int32_t window = 256;
    while (window < L + 256) window *= 2;
    // With L = 4 the loop reaches 512, and a context of 448 caps it at 448, while the graph starts
    // with 256. Small early graphs save attention work on positions that hold nothing yet.
    window = std::min(window, o.n_ctx);
    initial_window_ = std::min(256, window);
    const ggml_type kv_type = kv_type_for(m_, s_.precision);
    // A cache of the same shape is reused after clearing; any difference in rows, encoder length,
    // window or element type needs a new one.
    if (s_.kv.ctx == nullptr || s_.kv.n_batch != B_ || s_.kv.t_enc != T_max_ || s_.kv.n_ctx != window ||
        s_.kv.self_k->type != kv_type) {
        if (!kv_cache_init_batched(s_.kv, m_.plan.primary, window, T_max_, h_.dec_d_model, h_.dec_n_layers, B_,
                                   kv_type)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
            return TRANSCRIBE_ERR_BACKEND;
        }
    } else {
        ggml_backend_buffer_clear(s_.kv.buf, 0);
        s_.kv.n_past = s_.kv.n_used = 0;
    }
    // Cross keys and values of every item, packed slot after slot.
    if (!ensure_compute_ctx(s_, k_ctx_prompt)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const attn_decoder::DecoderGraph cross = attn_decoder::build_cross_kv_graph_batched(
        s_.compute_ctx, m_.dec_view, decoder_params(h_, 1, true), s_.kv, T_max_, B_);
    if (cross.graph == nullptr || cross.encoder_out == nullptr || !sched_alloc(s_, cross.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run_batch: alloc_graph failed (cross_kv)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Every row has a slot of T_max_ encoder frames at b * d * T_max_. Shorter items leave zeros
    // at the end of their slot, and the cross mask hides those. Slots of idle rows are all zero
    // and stay visible, so their softmax has something to work on.
    std::vector<float> packed(size_t(d) * size_t(T_max_) * size_t(B_), 0.0f);
    cross_mask_.assign(size_t(T_max_) * size_t(B_), ggml_fp32_to_fp16(0.0f));
    for (int b : batched_) {
        const BatchItem& it = items_[size_t(b)];
        std::copy(it.enc.begin(), it.enc.end(), packed.begin() + std::ptrdiff_t(size_t(b) * size_t(d) * size_t(T_max_)));
        for (int32_t t = it.T_enc; t < T_max_; ++t) {
            cross_mask_[size_t(b) * size_t(T_max_) + size_t(t)] = ggml_fp32_to_fp16(k_neg_inf);
        }
    }
    set_f32(cross.encoder_out, packed);
    if (!sched_compute(s_, cross.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run_batch: cross_kv compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s_.kv.cross_ready = true;

    // Seed 0 means a fresh draw from the system's random device, as in the
    // single run; each row then takes the seed plus its index.
    uint32_t seed = o.ext.seed;
    if (seed == 0) {
        std::random_device device;
        seed = device();
    }
    for (int b : batched_) {
        // Seed 7 gives item 2 the seed 9. The index is the input position, so other items dropping
        // out of the batch don't change an item's draws. The unsigned sum wraps on overflow.
        items_[size_t(b)].rng.seed(seed + static_cast<uint32_t>(b));
        items_[size_t(b)].open = true;
    }
    logits_.assign(size_t(o.V) * size_t(B_), 0.0f);
    int tiers = 0;
    for (size_t ti = 0; ti < o.temps.size(); ++ti) {
        bool any_open = false;
        // Stops as soon as every row is settled, so higher temperatures cost nothing when no item
        // needs them.
        for (int b : batched_) any_open = any_open || items_[size_t(b)].open;
        if (!any_open) break;
        ++tiers;
        if (transcribe_status st = decode_tier(o.temps[ti], ti == 0); st != TRANSCRIBE_OK) return st;
        for (int b : batched_) {
            BatchItem& it = items_[size_t(b)];
            if (!it.open) continue;
            const Verdict v = judge(it.attempt, it.no_speech, o.ext);
            // A retry keeps the row open for the next temperature. At the last one there is none,
            // so the attempt is taken as it stands.
            if (v == Verdict::retry && ti + 1 < o.temps.size()) continue;
            it.silence = v == Verdict::silence;
            it.open = false;
            it.settled = true;
        }
    }
    const int64_t decode_us = steady_now_us() - t0;
    const int64_t n = static_cast<int64_t>(batched_.size());
    for (int b : batched_) {
        transcribe_session::ResultSet r = settle(items_[size_t(b)]);
        // Times were measured for the group, so each item gets an equal share: 900 us over 3 items
        // gives 300 each. The list isn't empty here, so the division is defined.
        r.frontend_us = mel_us / n;
        r.encode_us = enc_us / n;
        r.decode_us = decode_us / n;
        results[size_t(b)] = std::move(r);
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n_items, static_cast<int>(batched_.size()), static_cast<int>(long_items.size()), tiers,
                o.want_ts ? 1 : 0, T_max_, s_.kv.n_ctx, o.n_ctx, L, double(mel_us) / 1000.0,
                double(enc_us) / 1000.0, static_cast<int>(candidates.size()), double(decode_us) / 1000.0);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status whisper_run(transcribe_session* session, const float* pcm, int n_samples,
                              const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples < 1 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // The cast isn't checked at run time: the session and its model must belong to this family.
    auto& s = static_cast<WhisperSession&>(*session);
    const auto& model = static_cast<const WhisperModel&>(*session->model);
    // The run state is local to the call, so options, history and generator start fresh each time.
    // Only the session keeps buffers such as the cache between calls.
    if (model.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    SingleRun run(s, model);
    return run.run(pcm, n_samples, params);
}

transcribe_status whisper_run_batch_serial(transcribe_session* session, const float* const* pcm,
                                           const int* n_samples, int n_items, const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n_items < 1) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    return run_items_one_by_one(*session, pcm, n_samples, n_items, [&](const float* p, int n) {
        return whisper_run(session, p, n, params);
    });
}

transcribe_status whisper_run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples,
                                    int n_items, const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n_items < 1 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    auto& s = static_cast<WhisperSession&>(*session);
    const auto& model = static_cast<const WhisperModel&>(*session->model);
    if (model.plan.backends.empty() || !model.mel.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // A bad extension record fails the whole call here, before any item is worked on.
    if (transcribe_status st = transcribe_ext_check(params != nullptr ? params->ext : nullptr, k_run_tag,
                                                    sizeof(transcribe_whisper_run_ext));
        st != TRANSCRIBE_OK) {
        return st;
    }
    debug::init();
    BatchRun batch(s, model);
    // Short-circuit evaluation does real work here: the two resolve calls fill batch.o, and they
    // run only when everything before them allows batching. They are told not to log, because on
    // failure the serial path resolves the same options again and reports the error once per item.
    const bool serial = n_items == 1 || !s.flash_decoder || !is_gpu_kind(model.plan.primary_kind) ||
                        debug::enabled() || resolve_task_language(model, params, false, batch.o) != TRANSCRIBE_OK ||
                        resolve_prompt(model, params, false, batch.o) != TRANSCRIBE_OK;
    if (serial) return whisper_run_batch_serial(session, pcm, n_samples, n_items, params);

    s.perf = {};
    s.n_windows = 0;
    std::vector<transcribe_session::ResultSet> results(static_cast<size_t>(n_items));
    std::vector<int> long_items;
    if (transcribe_status st = batch.run(pcm, n_samples, n_items, results, long_items); st != TRANSCRIBE_OK) {
        return st;
    }
    // Items arrive here in two rounds, too long first and failed ones later, so sorting restores
    // the input order.
    std::sort(long_items.begin(), long_items.end());
    // These come after the batch has finished because a single run replaces the batched cache with
    // a one-row cache. A failing item has its status captured in its own slot and doesn't stop the
    // others.
    for (int i : long_items) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        s.clear_result();
        const transcribe_status st = whisper_run(session, pcm[i], n_samples[i], params);
        results[size_t(i)] = s.capture_result(st);
    }
    s.clear_result();
    for (auto& r : results) s.results.push_back(std::move(r));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
