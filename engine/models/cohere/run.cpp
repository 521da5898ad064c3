// The cohere run: the fixed ten-piece prompt, the truncation warning and
// the refusal of translation; the rest is the canary run with the cohere
// twin.
#include <string>
#include <vector>

#include "core/log.h"
#include "models/cohere/cohere.h"

namespace transcribe::cohere {

// Builds the decoder prompt and guards the entry to the shared canary run. prompt_pieces puts the
// language in twice, so "de" gives "<|de|>" as the fifth and sixth pieces; make_cohere_prompt,
// reached through the twin record, turns the pieces into ids. The language is not checked
// beforehand: an unknown one shows up as a failed lookup. run and run_batch refuse translation
// first, then hand everything to canary.
std::vector<std::string> prompt_pieces(const char* language) {
    const std::string lang = std::string("<|") + (language != nullptr && language[0] != '\0' ? language : "en") + "|>";
    return {"\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
            "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
}

transcribe_status make_cohere_prompt(const CohereModel& model, const transcribe_run_params* params, bool log,
                                     std::vector<int32_t>& prompt) {
    const Tokenizer& tok = model.text_tokenizer;
    // The tokenizer may hold more pieces than the embedding has rows.
    const int64_t rows = model.weights.embed_token != nullptr ? model.weights.embed_token->ne[1] : 0;
    // Cleared first so a reused vector holds no old ids. After a failure it keeps the ids found so
    // far, so use it only on OK.
    prompt.clear();
    for (const std::string& piece : prompt_pieces(params != nullptr ? params->language : nullptr)) {
        const int32_t id = tok.find(piece);
        if (id < 0) {
            if (log) log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: unknown prompt token '%s'", piece.c_str());
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        // Valid ids run from 0 to rows - 1: with 16384 rows, 16383 passes and 16384 is refused. A
        // null embedding gives 0 rows and refuses every id.
        if (id >= rows) {
            if (log) {
                log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: prompt token '%s' (id %d) is past the %lld embedding rows",
                        piece.c_str(), id, static_cast<long long>(rows));
            }
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        prompt.push_back(id);
    }
    return TRANSCRIBE_OK;
}

// Only logs; the status is left to the caller. The unused context size stays in the signature to
// fit the twin's slot.
void warn_truncated(const char* family, int generated, int /*n_ctx*/) {
    log_msg(TRANSCRIBE_LOG_WARN,
            "%s run: output truncated at %d tokens \xE2\x80\x94 decode reached the context/budget before "
            "end-of-stream; transcript may be incomplete.",
            family, generated);
}

namespace {

// The model has no translation: a translate request would otherwise be
// transcribed and reported as done.
transcribe_status refuse_translation(const transcribe_run_params* params) {
    // Null params count as a plain transcription and pass.
    if (params == nullptr || params->task != TRANSCRIBE_TASK_TRANSLATE) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: translation (task 1) is not supported; the model only transcribes");
    return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    // Checked before canary sees the session, so a refused call leaves it untouched.
    if (transcribe_status s = refuse_translation(params); s != TRANSCRIBE_OK) return s;
    return canary::run_twin(session, pcm, n_samples, params);
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params) {
    // One params record covers the whole batch, so a translate request refuses every item at once.
    if (transcribe_status s = refuse_translation(params); s != TRANSCRIBE_OK) return s;
    return canary::run_batch_twin(session, pcm, n_samples, n_items, params);
}

}  // namespace transcribe::cohere
