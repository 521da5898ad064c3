// Speed of the moonshine_streaming family on a tiny-class shape (frame_len
// 80, six encoder layers of width 320 with windows (16, 4), 8 heads, FFN
// 1280; six decoder layers of width 320, 8 heads, FFN 1280; 4096 positions;
// 32 768 pieces) with seeded random weights, CPU back end. Per row: whole
// runs over 10 s of audio (encoder and decode stage times, real-time
// factor), then the greedy decode loop alone over the cross rows the last
// run left (`decode_from_kv_cache`, one graph per token as in the run),
// divided by its steps, against the bound: the decoder weight bytes a step
// reads (every block matrix but the cross keys and values, the norms and
// biases, the head) over the read bandwidth measured with as many threads.
// Random weights never emit the end id, so each run stops at the audio's
// token budget.
//
// The stream rows (Q8_0 only): one stream per length, fed in 100 ms pieces,
// then finalized; wall time per second of audio, and the commit delay (audio
// received but not yet committed) over the feeds. Every partial decode
// restarts from the start token over all committed frames, so the cost per
// second grows with the length.
//
//   moonshine_streaming_bench [--reps N] [--threads 1,8] [--types q8_0,f16] [--seconds 10]
//                             [--stream 10,30,60] (--stream 0 leaves the stream rows out)
//
// With TRANSCRIBE_PROFILE=1 each run's per-op profile goes to stderr.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/weights.h"
#include "ggml.h"
#include "model_load.h"
#include "moonshine_decoder.h"
#include "models/moonshine_streaming/moonshine_streaming.h"
#include "support/gguf_writer.h"
#include "support/moonshine_streaming_fixture.h"
#include "timing.h"
#include "transcribe.h"

namespace {

namespace ms = transcribe::moonshine_streaming;

// Cache bytes a step at position p reads: the cross rows and p + 1 self
// rows, keys and values, in every layer.
size_t step_cache_bytes(const ms::MoonshineStreamingKvCache& kv, int n_layers, int d_model, int p) {
    const size_t row = size_t(d_model) * ggml_type_size(kv.self_k != nullptr ? kv.self_k->type : GGML_TYPE_F32);
    return size_t(n_layers) * 2 * row * size_t(kv.n_cross() + p + 1);
}

struct Row {
    bench::Stats encode_ms, decode_ms, rtf, step_ms;
    int tokens = 0, steps = 0;
    size_t cache_bytes = 0;
};

bool fail(const char* what, int status) {
    std::fprintf(stderr, "moonshine_streaming_bench: %s failed (%d)\n", what, status);
    return false;
}

// A session on `threads` threads; null after a message.
transcribe_session* open_session(transcribe_model* model, int threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    if (const transcribe_status st = transcribe_session_init(model, &sp, &session); st != TRANSCRIBE_OK) {
        fail("session", st);
        return nullptr;
    }
    return session;
}

bool time_session(transcribe_model* model, const std::vector<float>& pcm, double seconds, int threads, int reps,
                  Row& row) {
    const auto& m = *static_cast<const ms::MoonshineStreamingModel*>(model);
    transcribe_session* session = open_session(model, threads);
    if (session == nullptr) return false;
    auto& s = *static_cast<ms::MoonshineStreamingSession*>(session);
    std::vector<double> encode, decode, rtf, step;
    bool ok = true;
    for (int r = 0; ok && r <= reps; ++r) {  // run 0 warms up
        const double t0 = bench::now_s();
        const transcribe_status st = transcribe_run(session, pcm.data(), int(pcm.size()), nullptr);
        const double wall = bench::now_s() - t0;
        if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) ok = fail("run", st);
        if (!ok || r == 0) continue;
        encode.push_back(double(s.encode_us) / 1000.0);
        decode.push_back(double(s.decode_us) / 1000.0);
        rtf.push_back(wall / seconds);
    }
    row.tokens = transcribe_n_tokens(session);
    const int32_t T = s.kv.n_cross();
    // The decode loop alone: the cross rows stay, the self rows are rewritten.
    for (int r = 0; ok && r < reps; ++r) {
        s.clear_result();
        s.truncated = 0;
        const double t0 = bench::now_s();
        const transcribe_status st = ms::decode_from_kv_cache(s, m, T, false);
        const double wall = bench::now_s() - t0;
        if (st != TRANSCRIBE_OK) {
            ok = fail("decode", st);
            break;
        }
        // One step per token, plus the one that gave the end id.
        row.steps = int(s.tokens.size()) + (s.truncated != 0 ? 0 : 1);
        step.push_back(wall * 1000.0 / double(std::max(row.steps, 1)));
    }
    if (ok) {
        row.cache_bytes = step_cache_bytes(s.kv, m.hparams.dec_n_layers, m.hparams.dec_d_model, row.steps / 2);
        row.encode_ms = bench::stats(encode);
        row.decode_ms = bench::stats(decode);
        row.rtf = bench::stats(rtf);
        row.step_ms = bench::stats(step);
    }
    transcribe_session_free(session);
    return ok;
}

struct StreamRow {
    double wall_per_s = 0;
    double delay_mean_ms = 0;
    int64_t delay_max_ms = 0;
    int tokens = 0;
};

bool time_stream(transcribe_model* model, double seconds, int threads, StreamRow& row) {
    transcribe_session* session = open_session(model, threads);
    if (session == nullptr) return false;
    const std::vector<float> pcm = bench::speech_like(seconds);
    const size_t piece = 1600;
    bool ok = true;
    double delay_sum = 0;
    int feeds = 0;
    const double t0 = bench::now_s();
    transcribe_status st = transcribe_stream_begin(session, nullptr, nullptr);
    if (st != TRANSCRIBE_OK) ok = fail("stream begin", st);
    for (size_t at = 0; ok && at < pcm.size(); at += piece) {
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        st = transcribe_stream_feed(session, pcm.data() + at, int(std::min(piece, pcm.size() - at)), &u);
        if (st != TRANSCRIBE_OK) ok = fail("stream feed", st);
        delay_sum += double(u.uncommitted_ms);
        row.delay_max_ms = std::max(row.delay_max_ms, int64_t(u.uncommitted_ms));
        ++feeds;
    }
    if (ok && (st = transcribe_stream_finalize(session, nullptr)) != TRANSCRIBE_OK) ok = fail("stream finalize", st);
    row.wall_per_s = (bench::now_s() - t0) / seconds;
    row.delay_mean_ms = delay_sum / double(std::max(feeds, 1));
    row.tokens = transcribe_n_tokens(session);
    transcribe_session_free(session);
    return ok;
}

int stream_rows(const std::vector<int>& lengths, const std::vector<int>& thread_counts) {
    const std::string path = test_support::temp_path("moonshine_streaming_bench-stream.gguf");
    const test_support::MoonshineStreamingShape shape = test_support::tiny_moonshine_streaming_shape(GGML_TYPE_Q8_0);
    if (test_support::write_moonshine_streaming_model(path, shape).empty()) {
        std::fprintf(stderr, "moonshine_streaming_bench: cannot write %s\n", path.c_str());
        return 1;
    }
    transcribe_model* model = bench::load_cpu_model(path);
    std::remove(path.c_str());
    if (model == nullptr) return 1;
    std::printf("\nstream, q8_0, 100 ms pieces\n"
                "| threads | audio s | wall s per audio s | final tokens | commit delay ms (mean / max) |\n"
                "|---|---|---|---|---|\n");
    for (int threads : thread_counts) {
        for (int seconds : lengths) {
            StreamRow row;
            if (!time_stream(model, double(seconds), threads, row)) {
                transcribe_model_free(model);
                return 1;
            }
            std::printf("| %d | %d | %.3f | %d | %.0f / %lld |\n", threads, seconds, row.wall_per_s, row.tokens,
                        row.delay_mean_ms, static_cast<long long>(row.delay_max_ms));
            std::fflush(stdout);
        }
    }
    transcribe_model_free(model);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    double seconds = 10.0;
    std::vector<int> thread_counts = {1, 8};
    std::vector<std::string> types = {"q8_0", "f16"};
    std::vector<int> stream_lengths = {10, 30, 60};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--threads") == 0) thread_counts = bench::parse_list(argv[i + 1]);
        // off: no weight goes to the CPU back end's repacked buffer type
        if (std::strcmp(argv[i], "--repack") == 0) {
            transcribe::load_common::set_weight_repack(std::strcmp(argv[i + 1], "off") != 0);
        }
        if (std::strcmp(argv[i], "--stream") == 0) stream_lengths = bench::parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--types") == 0) {
            types.clear();
            std::stringstream ss(argv[i + 1]);
            std::string t;
            while (std::getline(ss, t, ',')) types.push_back(t);
        }
    }
    transcribe_log_set(bench::profile_only_log, nullptr);
    const std::vector<float> pcm = bench::speech_like(seconds);
    std::printf("moonshine_streaming, %.0f s audio, %d timed runs each\n", seconds, reps);
    std::printf("| weights | threads | encode ms (min / med) | decode ms (min / med) | tokens | RTF (min / med) | "
                "step weight MB | cache MB / step | read GB/s | bound ms | step ms (min / med) | step / bound |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string& type_name : types) {
        const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
        const std::string path = test_support::temp_path("moonshine_streaming_bench-" + type_name + ".gguf");
        if (test_support::write_moonshine_streaming_model(path, test_support::tiny_moonshine_streaming_shape(type))
                .empty()) {
            std::fprintf(stderr, "moonshine_streaming_bench: cannot write %s\n", path.c_str());
            return 1;
        }
        transcribe_model* model = bench::load_cpu_model(path);
        std::remove(path.c_str());
        if (model == nullptr) return 1;
        const auto& m = *static_cast<const ms::MoonshineStreamingModel*>(model);
        const size_t weight_bytes =
            bench::decoder_step_bytes(m.weights.dec_blocks, m.weights.dec_final_norm, m.weights.lm_head);
        for (int threads : thread_counts) {
            Row row;
            if (!time_session(model, pcm, seconds, threads, reps, row)) return 1;
            const int used = transcribe::compute_n_threads(threads);
            const double gbs = bench::read_bandwidth_gbs(used, size_t(2) << 30);
            const double bound_ms = double(weight_bytes) / (gbs * 1e9) * 1000.0;
            std::string thread_cell = std::to_string(threads);
            if (used != threads) thread_cell += " (" + std::to_string(used) + " used)";
            std::printf("| %s | %s | %.0f / %.0f | %.0f / %.0f | %d | %.3f / %.3f | %.1f | %.1f | %.1f | %.2f | "
                        "%.2f / %.2f | %.2f |\n",
                        type_name.c_str(), thread_cell.c_str(), row.encode_ms.min, row.encode_ms.median,
                        row.decode_ms.min, row.decode_ms.median, row.tokens, row.rtf.min, row.rtf.median,
                        double(weight_bytes) / 1e6, double(row.cache_bytes) / 1e6, gbs, bound_ms, row.step_ms.min,
                        row.step_ms.median, row.step_ms.median / bound_ms);
            std::fflush(stdout);
        }
        transcribe_model_free(model);
    }
    stream_lengths.erase(std::remove(stream_lengths.begin(), stream_lengths.end(), 0), stream_lengths.end());
    if (!stream_lengths.empty()) return stream_rows(stream_lengths, thread_counts);
    return 0;
}
