// Batched runs of the audio-LLM families against single runs: n utterances
// of `seconds` of audio each (the same signal, shifted), once through the
// family's run_batch and once as n single runs on one session, total wall
// time of each at the given thread count. The model has seeded random
// weights, at the public shape (--shape full) or the tests' small shape
// (--shape small); its decoder never writes the end id, so every utterance
// decodes the whole budget (voxtral_realtime: one token per embedding), in
// both modes alike. A warm-up batch runs first.
//
//   audio_llm_batch_bench [--family qwen3_asr|canary_qwen|funasr_nano|voxtral|voxtral_realtime|granite] [--n 8] [--seconds 10] [--threads 8]
//                         [--shape full|small] [--type q8_0|f16]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "model_load.h"
#include "support/canary_qwen_fixture.h"
#include "support/funasr_nano_fixture.h"
#include "support/gguf_writer.h"
#include "support/granite_fixture.h"
#include "support/qwen3_asr_fixture.h"
#include "support/voxtral_fixture.h"
#include "support/voxtral_realtime_fixture.h"
#include "timing.h"
#include "transcribe.h"

namespace {

// Writes a random-weight model of the family to `path`; false when a writer fails or the family is
// unknown. `type` reaches the writers for the full shape only: the small branches never pass it
// on, so --type has no effect with --shape small. A new family needs a branch here, with a fixed
// seed for its small shape so that repeated benchmarks run on the same weights.
bool write_model(const std::string& family, bool full, ggml_type type, const std::string& path) {
    namespace ts = test_support;
    if (family == "qwen3_asr") {
        if (full) return ts::write_full_qwen3_asr(path, type);
        return ts::write_shape_file(path, ts::small_qwen3_asr_shape(), ts::add_qwen3_asr_keys,
                                    ts::add_qwen3_asr_tensors, 42u);
    }
    if (family == "canary_qwen") {
        if (full) return ts::write_full_canary_qwen(path, type);
        return ts::write_shape_file(path, ts::small_canary_qwen_shape(), ts::add_canary_qwen_keys,
                                    ts::add_canary_qwen_tensors, 42u);
    }
    if (family == "voxtral") {
        if (full) return ts::write_full_voxtral(path, type);
        return ts::write_shape_file(path, ts::small_voxtral_shape(), ts::add_voxtral_keys,
                                    ts::add_voxtral_tensors, 42u);
    }
    if (family == "voxtral_realtime") {
        if (full) return ts::write_full_voxtral_realtime(path, type);
        return ts::write_shape_file(path, ts::small_voxtral_realtime_shape(), ts::add_voxtral_realtime_keys,
                                    ts::add_voxtral_realtime_tensors, 42u);
    }
    if (family == "funasr_nano") {
        if (full) return ts::write_full_funasr_nano(path, type);
        return ts::write_shape_file(path, ts::small_funasr_nano_shape(), ts::add_funasr_nano_keys,
                                    ts::add_funasr_nano_tensors, 42u);
    }
    if (family == "granite") {
        // Granite has one writer for both sizes: the default-constructed shape is the small one,
        // and an empty result means the write failed.
        const ts::GraniteShape shape = full ? ts::full_granite_run_shape(type) : ts::GraniteShape{};
        return !ts::write_granite_model(path, shape, 42).empty();
    }
    std::fprintf(stderr, "audio_llm_batch_bench: unknown family %s\n", family.c_str());
    return false;
}

// Truncated output counts as success because the decoder never ends by itself: a run that stops at
// its token budget is the expected case here.
bool ok(transcribe_status s) { return s == TRANSCRIBE_OK || s == TRANSCRIBE_ERR_OUTPUT_TRUNCATED; }

}  // namespace

int main(int argc, char** argv) {
    std::string family = "qwen3_asr";
    int n = 8, threads = 8;
    double seconds = 10.0;
    bool full = true;
    ggml_type type = GGML_TYPE_Q8_0;
    // Options are read as flag and value pairs. An unknown flag is skipped together with its
    // value, and a last flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--family") == 0) family = argv[i + 1];
        if (std::strcmp(argv[i], "--n") == 0) n = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        // Any value but "small" selects the full shape; likewise any --type but "f16" means q8_0.
        if (std::strcmp(argv[i], "--shape") == 0) full = std::strcmp(argv[i + 1], "small") != 0;
        if (std::strcmp(argv[i], "--type") == 0) type = std::strcmp(argv[i + 1], "f16") == 0 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string path = test_support::temp_path("audio_llm_batch_bench.gguf");
    if (!write_model(family, full, type, path)) return 1;
    transcribe_model* model = bench::load_cpu_model(path);
    // Removed before the null check, so a failed load leaves no temporary file behind either.
    std::remove(path.c_str());
    if (model == nullptr) return 1;

    // The extra 0.01 s per utterance is room for the shifts below: at 16000 samples a second it is
    // 160 samples, the step between two starts.
    const std::vector<float> base = bench::speech_like(seconds + 0.01 * n);
    std::vector<std::vector<float>> audio;
    std::vector<const float*> pcm;
    std::vector<int> lengths;
    const size_t count = static_cast<size_t>(seconds * 16000);
    // With n = 8 and 10 s, count is 160000 and the last utterance covers samples 1120 to 161120 of
    // the 161280 in `base`.
    for (int i = 0; i < n; ++i) audio.emplace_back(base.begin() + 160 * i, base.begin() + 160 * i + ptrdiff_t(count));
    // `pcm` only borrows the buffers, so `audio` must stay alive and unchanged until the last run.
    for (const std::vector<float>& a : audio) {
        pcm.push_back(a.data());
        lengths.push_back(int(a.size()));
    }

    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
    // Calls the family's run_batch directly. The results are cleared first so that entries of the
    // warm-up can't be counted with those of the timed batch.
    auto batch = [&] {
        session->results.clear();
        return model->arch->run_batch(session, pcm.data(), lengths.data(), n, nullptr);
    };
    if (batch() != TRANSCRIBE_OK) {  // warm-up: scheduler, caches
        std::fprintf(stderr, "audio_llm_batch_bench: batch failed\n");
        return 1;
    }
    double t0 = bench::now_s();
    const transcribe_status batched = batch();
    const double batched_s = bench::now_s() - t0;
    int failed = 0;
    // An utterance can fail on its own, so each status is checked besides the batch's. This is
    // done before the single runs, which use the same session.
    for (const transcribe_session::ResultSet& r : session->results) failed += ok(r.status) ? 0 : 1;
    t0 = bench::now_s();
    // Same session, buffers and order as the batch, so both totals cover the same audio at the
    // same thread count. Failures add to the same counter, which can therefore reach 2n.
    for (int i = 0; i < n; ++i) {
        if (!ok(transcribe_run(session, pcm[size_t(i)], lengths[size_t(i)], nullptr))) ++failed;
    }
    const double single_s = bench::now_s() - t0;
    // The session was made from the model, so it goes first. Both are released before the check
    // below, whichever way that turns out.
    transcribe_session_free(session);
    transcribe_model_free(model);
    if (batched != TRANSCRIBE_OK || failed > 0) {
        std::fprintf(stderr, "audio_llm_batch_bench: %d utterances failed\n", failed);
        return 1;
    }
    // The weight type is printed for the full shape only, where it applies. The speed-up is single
    // over batched time: 12 s against 4 s gives 3.00x, and a value below 1 means that batching was
    // slower.
    std::printf("%s %s%s, %d x %.0f s, %d threads: batched %.2f s, %d single runs %.2f s, speed-up %.2fx\n",
                family.c_str(), full ? "full " : "small", full ? ggml_type_name(type) : "", n, seconds, threads,
                batched_s, n, single_s, single_s / batched_s);
    return 0;
}
