// The single-utterance decode of the audio-LLM families: the prefill of the
// prompt with its audio, the host argmax of its logits, the greedy one-token
// steps on the device, the end id or the truncation, and the published text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/audio_llm/graphs.h"
#include "core/audio_llm/records.h"
#include "core/audio_llm/texts.h"
#include "core/blocks/causal_lm.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::audio_llm {

// A single run's arguments: a session with a model and at least one sample
// of audio.
bool run_args_ok(const transcribe_session* session, const float* pcm, int n_samples);

// 11 after "<family> <entry>: translation is not supported (task 1)" when
// the run asks to translate (for a family that only transcribes), else 0.
transcribe_status refuse_translation(const transcribe_run_params* params, const char* family, const char* entry);

// The start of a transcribing-only family's single run: 13 (aborted flag
// set) when the abort callback says stop, then refuse_translation for
// "run".
transcribe_status start_run(SessionBase& session, const transcribe_run_params* params, const char* family);

// Index of the first maximum of n values (a later value wins only when it
// is strictly greater); -1 for n < 1.
int32_t argmax_first(const float* values, int64_t n);

// When the loop stops.
struct StopRule {
    std::function<bool(int32_t id)> is_stop;  // an end id: the loop stops after appending it
    int max_tokens = 256;  // generated tokens, the prefill's first token included
    std::function<bool()> abort;  // asked before each step: true ends the loop with 13
    // After each step's compute and the read of its choice: the step's input
    // position and the id it chose.
    std::function<void(int position, int32_t next)> after_step;
    // A family's own compute-failure message (the status); empty:
    // "<family> step: graph compute failed (%d)".
    Text<Arg::i> compute_failed;
};

struct StepTimes {
    int32_t steps = 0;
    int64_t tensor_set_us = 0;  // each step's start to its compute
    int64_t compute_us = 0;
    int64_t tensor_get_us = 0;  // each compute's end to the step's end
    std::vector<int64_t> step_compute_us;  // each step's compute
};

// Greedy decoding after a prefill of T_prompt tokens whose choice is the
// last id of `ids` (not empty). While that id is no end id, a step runs
// unless `ids` holds max_tokens ids or the position (T_prompt + steps so
// far) reached max(n_kv, T_prompt): it feeds the last id at its position
// and cache row, with the mask opening rows 0 .. position, computes and
// appends the argmax. 0, 1 for arguments that do not fit, 13 when the
// rule's abort answers true, or 4 after
// "<family> step: graph compute failed (%d)".
transcribe_status run_step_loop(ggml_backend_sched_t sched, const StepIO& io, int n_kv, int T_prompt,
                                const StopRule& rule, std::vector<int32_t>& ids, StepTimes* times,
                                const char* family);

// The causal mask of a T-token prompt: row q opens keys 0 .. q (F16).
std::vector<ggml_fp16_t> causal_mask(int T);

// What a family's greedy decode runs with.
struct GreedyDecode {
    const std::vector<int32_t>* prompt = nullptr;
    const float* audio = nullptr;  // the floats of the prefill's audio input (none without one)
    PrefillShape shape;            // T_prompt and the audio entry
    PrefillNames names;
    PrefillTexts texts;
    // The prefill's compute context: a new one of this many bytes, or 0 to
    // build in the session's current one. Failures: `prefill_context` with
    // its status, `prefill_alloc` (T_prompt) 7, `prefill_compute` (the ggml
    // status) 4.
    size_t prefill_bytes = 0;
    Text<> prefill_context;
    transcribe_status prefill_context_status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
    Text<Arg::i> prefill_alloc;
    Text<Arg::i> prefill_compute;
    // The step graph: attended rows, a context of step_bytes (7 after
    // `step_context`), allocation (7 after `step_alloc`), messages of its
    // builder, and the loop's own.
    int n_kv = 0;
    const Decoder* step_decoder = nullptr;  // another view of the same weights for the steps, or the prefill's
    size_t step_bytes = 0;
    Text<> step_context;
    Text<> step_alloc;
    StepTexts step_texts;
    int max_tokens = 256;
    int32_t eos_id = -1;
    bool abort_each_step = false;   // the session's abort callback before every step
    bool step_before_stop = false;  // the step graph is made even when the prefill's choice ends the run
    // After the step graph is built, before its allocation.
    std::function<void(const StepGraph& step)> step_built;
    Text<Arg::i> step_compute;      // see StopRule::compute_failed
    // While dumping: after each step, with the step graph it ran.
    std::function<void(int position, int32_t next, const StepGraph& step)> after_step;
};

struct DecodeTimes {
    int64_t prefill_build_us = 0;    // context, graph, allocation and uploads
    int64_t prefill_compute_us = 0;
    int64_t prefill_logits_us = 0;   // read-back and argmax
    int64_t step_graph_us = 0;       // context, graph and allocation
    int64_t step_loop_us = 0;        // the step graph's making included
    StepTimes steps;
};

// The prefill of `decode` over the session's cache, its dumps while dumping,
// its host argmax, then (unless that is the end id or the budget is one
// token) the step graph and the step loop; the session's scheduler runs
// both with its threads. `ids` gets the generated ids, the prefill's first.
// 0, or the failing phase's status after its message.
transcribe_status greedy_decode(SessionBase& session, const Decoder& decoder, const GreedyDecode& decode,
                                std::vector<int32_t>& ids, DecodeTimes* times, const char* family);

// Ends a decode: the end id dropped, or the session's truncated flag set
// and `truncated` logged (the number of ids) when the last id is another.
void finish_ids(transcribe_session& session, std::vector<int32_t>& ids, int32_t eos_id,
                const Text<Arg::i>& truncated);

// The result of a run: `text`, no timestamps, the one segment from 0 to the
// audio's length (a stream publishes again over the same result). 18 when
// the session is truncated, else 0.
transcribe_status publish_text(transcribe_session& session, const std::string& text, int64_t n_samples,
                               int64_t sample_rate);

}  // namespace transcribe::audio_llm
