/*
 * Runs one greedy decode: the prompt is prefilled in one graph, the first id is picked on the
 * host, and a one-token step graph then runs repeatedly, feeding each chosen id back in. Both
 * graphs share the session's key/value cache and its scheduler, which is reset before each graph
 * is allocated. The list of ids links the phases: the prefill leaves one id in it, the step loop
 * appends, and the finishing step drops the end id or marks the session truncated. Publishing has
 * to come after that, because its status reads the truncated flag.
 */
#include "core/audio_llm/decode.h"

#include <algorithm>
#include <limits>

#include "core/debug.h"
#include "core/family.h"
#include "core/log.h"

namespace transcribe::audio_llm {

bool run_args_ok(const transcribe_session* session, const float* pcm, int n_samples) {
    return session != nullptr && pcm != nullptr && n_samples >= 1 && session->model != nullptr;
}

transcribe_status refuse_translation(const transcribe_run_params* params, const char* family, const char* entry) {
    // Null params count as a run that does not translate.
    if (params == nullptr || params->task != TRANSCRIBE_TASK_TRANSLATE) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: translation is not supported (task 1)", family, entry);
    return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
}

transcribe_status start_run(SessionBase& session, const transcribe_run_params* params, const char* family) {
    // The abort check comes first, so an already aborted run reports the abort even if it also
    // asks for translation.
    if (session.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    return refuse_translation(params, family, "run");
}

int32_t argmax_first(const float* values, int64_t n) {
    if (values == nullptr || n < 1) return -1;
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i) {
        // The strict comparison keeps the earliest of equal values: {1, 5, 5} gives index 1.
        if (values[i] > values[best]) best = i;
    }
    return static_cast<int32_t>(best);
}

namespace {

// Compares the element count and not the shape, so a mask of n_kv values passes whatever its
// dimensions are.
bool is_input(const ggml_tensor* t, ggml_type type, int64_t n) {
    return t != nullptr && t->type == type && ggml_nelements(t) == n;
}

}  // namespace

transcribe_status run_step_loop(ggml_backend_sched_t sched, const StepIO& io, int n_kv, int T_prompt,
                                const StopRule& rule, std::vector<int32_t>& ids, StepTimes* times,
                                const char* family) {
    // The inputs are written below with sizes taken from host values, so type and element count
    // are checked once here, before any write. The list of ids must hold the prefill's choice,
    // since the loop reads its last entry straight away.
    if (sched == nullptr || io.graph == nullptr || n_kv < 1 || T_prompt < 0 || ids.empty() ||
        !is_input(io.token, GGML_TYPE_I32, 1) || !is_input(io.position, GGML_TYPE_I32, 1) ||
        !is_input(io.kv_idx, GGML_TYPE_I64, 1) || !is_input(io.mask, GGML_TYPE_F16, n_kv) ||
        !is_input(io.argmax, GGML_TYPE_I32, 1)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: step loop arguments do not fit (n_kv=%d)", family, n_kv);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // Mask values are added to the attention scores before the softmax: minus infinity removes a
    // row, zero leaves its score unchanged.
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), closed);
    // A position is also a cache row, so steps end when the rows run out. With T_prompt 100 and
    // n_kv 104, positions 100 to 103 run, giving four steps and five ids. A prompt that already
    // fills the rows gets no step at all.
    const int end = std::max(n_kv, T_prompt);
    int position = T_prompt;
    StepTimes local;
    // An unset is_stop means that no id ends the loop, leaving the token budget and the cache rows
    // as limits.
    auto stops = [&](int32_t id) { return rule.is_stop && rule.is_stop(id); };
    while (!stops(ids.back())) {
        if (static_cast<int>(ids.size()) >= rule.max_tokens || position >= end) break;
        // An abort returns without filling the times, but the ids appended so far stay in the
        // list.
        if (rule.abort && rule.abort()) return TRANSCRIBE_ERR_ABORTED;
        const int64_t t0 = steady_now_us();
        // The first step opens the prompt's rows and its own: after a prompt of 100 tokens, rows 0
        // to 100. Each later step adds just its own row, because the host mask keeps what earlier
        // steps opened.
        if (position == T_prompt) {
            std::fill(mask.begin(), mask.begin() + std::min(n_kv, T_prompt + 1), open);
        } else if (position < n_kv) {
            mask[static_cast<size_t>(position)] = open;
        }
        const int32_t token = ids.back();
        const int32_t pos = position;
        // The cache row is a 64-bit input while the position is a 32-bit one, so the same number
        // is kept in two variables whose sizes match their tensors.
        const int64_t row = position;
        ggml_backend_tensor_set(io.token, &token, 0, sizeof(token));
        ggml_backend_tensor_set(io.position, &pos, 0, sizeof(pos));
        ggml_backend_tensor_set(io.kv_idx, &row, 0, sizeof(row));
        ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t t1 = steady_now_us();
        const ggml_status status = ggml_backend_sched_graph_compute(sched, io.graph);
        const int64_t t2 = steady_now_us();
        if (status != GGML_STATUS_SUCCESS) {
            if (rule.compute_failed) {
                log_text(TRANSCRIBE_LOG_ERROR, rule.compute_failed, static_cast<int>(status));
            } else {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s step: graph compute failed (%d)", family, static_cast<int>(status));
            }
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        int32_t next = 0;
        ggml_backend_tensor_get(io.argmax, &next, 0, sizeof(next));
        // The hook runs before the id is appended, so the list still ends with the token this step
        // was fed.
        if (rule.after_step) rule.after_step(position, next);
        ids.push_back(next);
        ++position;
        const int64_t t3 = steady_now_us();
        local.steps += 1;
        local.tensor_set_us += t1 - t0;
        local.compute_us += t2 - t1;
        local.tensor_get_us += t3 - t2;
        local.step_compute_us.push_back(t2 - t1);
    }
    if (times != nullptr) *times = std::move(local);
    return TRANSCRIBE_OK;
}

// Row q is the querying token and k the key it looks at. For T = 3 the open entries are row 0: key
// 0, row 1: keys 0 and 1, row 2: keys 0 to 2.
std::vector<ggml_fp16_t> causal_mask(int T) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
    for (int q = 0; q < T; ++q) {
        for (int k = 0; k < T; ++k) mask[size_t(q) * size_t(T) + size_t(k)] = k <= q ? open : closed;
    }
    return mask;
}

namespace {

// Uploads the prefill's inputs: the prompt, the audio, positions 0 .. T - 1
// and the causal mask.
void upload_prefill(const PrefillGraph& g, const GreedyDecode& d) {
    const int T = d.shape.T_prompt;
    // Reads T ids from the prompt, which relies on the caller having checked that its size equals
    // T_prompt.
    ggml_backend_tensor_set(g.input_ids, d.prompt->data(), 0, size_t(T) * sizeof(int32_t));
    // The byte count comes from the tensor, so the audio pointer must cover the whole input. A
    // graph without an audio input skips the upload.
    if (g.audio != nullptr) ggml_backend_tensor_set(g.audio, d.audio, 0, ggml_nbytes(g.audio));
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) positions[size_t(i)] = i;
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> mask = causal_mask(T);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

}  // namespace

transcribe_status greedy_decode(SessionBase& s, const Decoder& decoder, const GreedyDecode& d,
                                std::vector<int32_t>& ids, DecodeTimes* times, const char* family) {
    DecodeTimes local;
    const int64_t start = steady_now_us();
    const int T = d.shape.T_prompt;
    if (d.prompt == nullptr || static_cast<int>(d.prompt->size()) != T || s.sched == nullptr) {
        log_text(TRANSCRIBE_LOG_ERROR, d.texts.invalid, T, d.shape.n_audio);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (d.prefill_bytes > 0 && !s.new_compute_ctx(d.prefill_bytes)) {
        log_text(TRANSCRIBE_LOG_ERROR, d.prefill_context);
        return d.prefill_context_status;
    }
    const PrefillGraph g = build_prefill(s.compute_ctx, decoder, s.kv, d.shape, d.names, d.texts);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The scheduler must drop the previous graph's allocation before it takes a new one. Inputs
    // can be uploaded only after the allocation, since until then their tensors have no memory
    // behind them.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_text(TRANSCRIBE_LOG_ERROR, d.prefill_alloc, T);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    upload_prefill(g, d);
    s.cpu.configure(s.sched, s.n_threads);
    const int64_t compute_start = steady_now_us();
    local.prefill_build_us = compute_start - start;
    if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
        log_text(TRANSCRIBE_LOG_ERROR, d.prefill_compute, static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t logits_start = steady_now_us();
    local.prefill_compute_us = logits_start - compute_start;
    const bool dumping = debug::enabled();
    if (dumping) dump_taps(g.taps);
    std::vector<float> logits(static_cast<size_t>(decoder.shape.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    // Replaces whatever the caller's list held, so from here on it has at least one id.
    ids.assign(1, argmax_first(logits.data(), decoder.shape.vocab_size));
    // The prefill has filled cache rows 0 to T - 1, so the next free row is T.
    s.kv.pos0 = s.kv.pos1 = T;
    const int64_t step_start = steady_now_us();
    local.prefill_logits_us = step_start - logits_start;
    // Exits from here on go through this helper, which records the time since the prefill's choice
    // and hands over the timings. The earlier error returns leave the caller's times untouched.
    auto done = [&](transcribe_status status) {
        local.step_loop_us = steady_now_us() - step_start;
        if (times != nullptr) *times = std::move(local);
        return status;
    };
    // The prefill's choice already counts as one generated token, so a budget of one needs no
    // step.
    const bool stops = ids.back() == d.eos_id || d.max_tokens <= 1;
    if (stops && !d.step_before_stop) return done(TRANSCRIBE_OK);

    // The prefill's logits and dumps have been read by now, so nothing below touches its graph
    // once the context is renewed.
    if (!s.new_compute_ctx(d.step_bytes)) {
        log_text(TRANSCRIBE_LOG_ERROR, d.step_context);
        return done(TRANSCRIBE_ERR_OUT_OF_MEMORY);
    }
    const Decoder& stepper = d.step_decoder != nullptr ? *d.step_decoder : decoder;
    const StepGraph step = build_step(s.compute_ctx, stepper, s.kv, d.n_kv, s.dec_use_flash, family, d.step_texts);
    // The hook sees the graph before the scheduler allocates it, and before a missing argmax is
    // refused.
    if (d.step_built && step.io.graph != nullptr) d.step_built(step);
    if (step.io.graph == nullptr || step.io.argmax == nullptr) return done(TRANSCRIBE_ERR_GGUF_LOAD);
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, step.io.graph)) {
        log_text(TRANSCRIBE_LOG_ERROR, d.step_alloc);
        return done(TRANSCRIBE_ERR_OUT_OF_MEMORY);
    }
    s.cpu.configure(s.sched, s.n_threads);
    // The step loop's time starts at the same moment, so it includes this span; adding the two
    // would count the graph's making twice.
    local.step_graph_us = steady_now_us() - step_start;
    if (stops) return done(TRANSCRIBE_OK);
    StopRule rule;
    const int32_t eos = d.eos_id;
    rule.is_stop = [eos](int32_t id) { return id == eos; };
    rule.max_tokens = d.max_tokens;
    if (d.abort_each_step) rule.abort = [&s] { return s.abort_requested(); };
    rule.compute_failed = d.step_compute;
    if (dumping && d.after_step) {
        // Captures by reference hold because the loop finishes before this function returns.
        rule.after_step = [&](int position, int32_t next) { d.after_step(position, next, step); };
    }
    const transcribe_status status = run_step_loop(s.sched, step.io, d.n_kv, T, rule, ids, &local.steps, family);
    // The last id has been chosen but not fed, so it occupies no cache row. With T = 100 and five
    // ids, four steps ran and the position is 104. This is also set when the loop fails, counting
    // the steps that completed.
    s.kv.pos0 = s.kv.pos1 = T + static_cast<int32_t>(ids.size()) - 1;
    return done(status);
}

void finish_ids(transcribe_session& s, std::vector<int32_t>& ids, int32_t eos_id, const Text<Arg::i>& truncated) {
    // The flag is cleared first, so a truncated earlier run does not carry over into this one.
    s.truncated = 0;
    if (!ids.empty() && ids.back() == eos_id) {
        ids.pop_back();
        return;
    }
    s.truncated = 1;
    log_text(TRANSCRIBE_LOG_WARN, truncated, static_cast<int>(ids.size()));
}

transcribe_status publish_text(transcribe_session& s, const std::string& text, int64_t n_samples,
                               int64_t sample_rate) {
    s.text = text;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = 1;
    transcribe_session::SegmentEntry segment;
    segment.text = text;
    segment.t0_ms = 0;
    // Multiplying before dividing keeps the milliseconds: 40000 samples at 16000 per second give
    // 2500. A rate that is not positive gives a zero-length segment instead of a division by zero.
    segment.t1_ms = sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
    // Assigning replaces earlier segments, so publishing again does not pile them up.
    s.segments.assign(1, segment);
    return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::audio_llm
