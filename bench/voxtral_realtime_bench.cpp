// Speed of the voxtral_realtime family at a 4B-class shape (encoder 32
// layers of 1280, 32 heads of 64, ffn 5120, 128 mels, window 750; decoder 26
// layers of 3072, 32 / 8 heads of 128, SwiGLU 9216, 131 072 pieces) with
// seeded random weights, offline runs on the CPU. `--enc-layers` and
// `--dec-layers` shrink the stacks on a machine without room for the full
// file. The random decoder rarely writes the end id, so a run decodes one
// position per audio embedding. Reported per thread count and draft length
// k: the real-time factor, the encoder's and decoder's stage times, the
// decoder time per position beside its bound: the decoder weight bytes a
// step reads (layers, final norm, the tied embedding as head) over the read
// bandwidth measured with as many threads. Then streams of
// `--stream-seconds` (600) fed in 100 ms pieces, for pass intervals 1000
// and 0 ms: wall time per second of audio, the mean and largest pass
// (a feed that ran one), the peak resident memory of the stream and the
// PCM samples and audio embeddings it still holds at the end.
//
//   voxtral_realtime_bench [--reps N] [--threads 1,8] [--drafts 0,1,4] [--seconds 30]
//                          [--type q8_0|f16|q4_0] [--enc-layers N] [--dec-layers N]
//                          [--stream-seconds 600] [--intervals 1000,0] [--repack on|off]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/weights.h"
#include "ggml.h"
#include "model_load.h"
#include "models/voxtral_realtime/voxtral_realtime.h"
#include "support/voxtral_realtime_fixture.h"
#include "timing.h"
#include "transcribe.h"

namespace {

using namespace transcribe::voxtral_realtime;

size_t bytes_of(const ggml_tensor* t) { return t != nullptr ? ggml_nbytes(t) : 0; }

// What one step reads of the decoder weights: every layer (the packed
// gate/up in place of the separate pair), the final norm and the head.
size_t decoder_step_bytes(const Model& m) {
    size_t total = bytes_of(m.weights.token_embd) + bytes_of(m.weights.output_norm);
    for (const DecBlock& b : m.weights.dec_blocks) {
        for (const ggml_tensor* t : {b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.gate_up, b.down}) {
            total += bytes_of(t);
        }
    }
    return total;
}

ggml_type type_of(const char* name) {
    if (std::strcmp(name, "f16") == 0) return GGML_TYPE_F16;
    if (std::strcmp(name, "q4_0") == 0) return GGML_TYPE_Q4_0;
    return GGML_TYPE_Q8_0;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 2;
    std::vector<int> threads = {1, 8}, drafts = {0, 1, 4};
    double seconds = 30.0, stream_seconds = 600.0;
    std::vector<int> intervals = {1000, 0};
    ggml_type type = GGML_TYPE_Q8_0;
    test_support::VoxtralRealtimeShape shape = test_support::full_voxtral_realtime_shape(type);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--threads") == 0) threads = bench::parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--drafts") == 0) drafts = bench::parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--type") == 0) type = type_of(argv[i + 1]);
        // off: no weight goes to the CPU back end's repacked buffer type
        if (std::strcmp(argv[i], "--repack") == 0) {
            transcribe::load_common::set_weight_repack(std::strcmp(argv[i + 1], "off") != 0);
        }
        if (std::strcmp(argv[i], "--enc-layers") == 0) shape.enc_layers = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--dec-layers") == 0) shape.lm.n_layer = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--stream-seconds") == 0) stream_seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--intervals") == 0) intervals = bench::parse_list(argv[i + 1]);
    }
    shape.matrix_type = type;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
    const std::string path = test_support::temp_path("voxtral_realtime_bench.gguf");
    {
        test_support::GgufWriter w;
        test_support::add_voxtral_realtime_keys(w, shape);
        test_support::add_voxtral_realtime_tensors(w, shape, 42);
        if (!w.write(path)) {
            std::fprintf(stderr, "voxtral_realtime_bench: writing the model failed\n");
            return 1;
        }
    }
    transcribe_model* model = bench::load_cpu_model(path);
    std::remove(path.c_str());
    if (model == nullptr) return 1;
    const auto& m = *static_cast<const Model*>(model);
    const std::vector<float> pcm = bench::speech_like(seconds);
    const size_t bytes = decoder_step_bytes(m);
    const int tok = shape.samples_per_token();
    const int n_audio = 32 + (int(pcm.size()) + tok - 1) / tok + shape.default_delay + 11;
    const int positions = n_audio - (33 + shape.default_delay);

    std::printf("voxtral_realtime %s, encoder %d x %d, decoder %d x %d, %.0f s audio, %d decoder positions, "
                "%d runs each (the first of several warms up)\n",
                ggml_type_name(type), shape.enc_layers, shape.d_model, shape.lm.n_layer, shape.lm.n_embd, seconds,
                positions, reps);
    std::printf("threads  k  RTF (min/med)  encoder ms (med)  decoder ms (med)  ms/position  bound ms  "
                "(MB/step, GB/s)  ratio\n");
    for (int n : threads) {
        const double gbs = bench::read_bandwidth_gbs(n, size_t(2) << 30);
        const double bound_ms = double(bytes) / (gbs * 1e9) * 1000.0;
        for (int k : drafts) {
            transcribe_session_params sp;
            transcribe_session_params_init(&sp);
            sp.n_threads = n;
            transcribe_session* session = nullptr;
            if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
            transcribe_run_params rp;
            transcribe_run_params_init(&rp);
            rp.draft_tokens = k;
            std::vector<double> rtf, encode, decode;
            for (int r = reps > 1 ? 0 : 1; r <= reps; ++r) {
                const double t0 = bench::now_s();
                const transcribe_status status = transcribe_run(session, pcm.data(), int(pcm.size()), &rp);
                const double wall = bench::now_s() - t0;
                if (status != TRANSCRIBE_OK) {
                    std::fprintf(stderr, "voxtral_realtime_bench: run failed (%d)\n", status);
                    return 1;
                }
                if (r == 0) continue;
                rtf.push_back(wall / seconds);
                encode.push_back(double(session->encode_us) / 1000.0);
                decode.push_back(double(session->decode_us) / 1000.0);
            }
            transcribe_session_free(session);
            const bench::Stats q = bench::stats(rtf), e = bench::stats(encode), d = bench::stats(decode);
            const double per = d.median / positions;
            std::printf("%7d  %d  %5.3f / %-5.3f  %16.1f  %16.1f  %11.2f  %8.2f  (%6.1f, %5.1f)  %4.2fx\n", n, k,
                        q.min, q.median, e.median, d.median, per, bound_ms, double(bytes) / 1e6, gbs, per / bound_ms);
        }
    }

    const std::vector<float> long_pcm = bench::speech_like(stream_seconds);
    const size_t piece = 1600;
    std::printf("stream, %.0f s of audio in 100 ms feeds\n", stream_seconds);
    std::printf("threads  interval ms  wall s per audio s  passes  pass ms (mean/max)  finalize ms  peak MiB  "
                "held samples / embeddings\n");
    for (int n : threads) {
        for (int interval : intervals) {
            transcribe_session_params sp;
            transcribe_session_params_init(&sp);
            sp.n_threads = n;
            transcribe_session* session = nullptr;
            if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
            auto& vs = *static_cast<Session*>(session);
            transcribe_voxtral_realtime_stream_ext ext;
            transcribe_voxtral_realtime_stream_ext_init(&ext);
            ext.interval_ms = interval;
            transcribe_stream_params stp;
            transcribe_stream_params_init(&stp);
            stp.ext = &ext;
            if (transcribe_stream_begin(session, nullptr, &stp) != TRANSCRIBE_OK) return 1;
            bench::reset_peak_rss();
            const double t0 = bench::now_s();
            double pass_sum = 0.0, pass_max = 0.0;
            int passes = 0;
            for (size_t at = 0; at < long_pcm.size(); at += piece) {
                const int64_t before = vs.samples_at_last_pass;
                const size_t held = vs.pcm.size();
                const double f0 = bench::now_s();
                if (transcribe_stream_feed(session, long_pcm.data() + at, int(std::min(piece, long_pcm.size() - at)),
                                           nullptr) != TRANSCRIBE_OK) {
                    std::fprintf(stderr, "voxtral_realtime_bench: feed failed\n");
                    return 1;
                }
                const double ms = (bench::now_s() - f0) * 1000.0;
                if (vs.samples_at_last_pass != before || vs.pcm.size() < held) {
                    ++passes;
                    pass_sum += ms;
                    pass_max = std::max(pass_max, ms);
                }
            }
            const double f0 = bench::now_s();
            if (transcribe_stream_finalize(session, nullptr) != TRANSCRIBE_OK) return 1;
            const double finalize_ms = (bench::now_s() - f0) * 1000.0;
            const double wall = bench::now_s() - t0;
            std::printf("%7d  %11d  %18.3f  %6d  %8.1f / %-8.1f  %11.1f  %8.0f  %zu / %zu\n", n, interval,
                        wall / stream_seconds, passes, passes > 0 ? pass_sum / passes : 0.0, pass_max, finalize_ms,
                        bench::vm_hwm_mib(), vs.pcm.size(), vs.audio_embeds.size() / size_t(m.hparams.dec_hidden));
            transcribe_session_free(session);
        }
    }
    transcribe_model_free(model);
    return 0;
}
