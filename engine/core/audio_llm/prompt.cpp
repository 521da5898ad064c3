/*
 * Looks up the ids of fixed prompt pieces in the tokenizer at load; resolve_chatml is find_pieces
 * over the ChatML list with the default message.
 */
#include "core/audio_llm/prompt.h"

namespace transcribe::audio_llm {

transcribe_status find_pieces(const Tokenizer& tokenizer,
                              std::initializer_list<std::pair<const char*, int32_t*>> pieces, const char* family,
                              const Text<Arg::s, Arg::s>& missing) {
    for (auto [piece, field] : pieces) {
        *field = tokenizer.find(piece);
        // A negative id means the piece is missing. The field has already been overwritten with
        // it, and earlier fields keep their ids. An empty `missing` silences the log but the load
        // still fails.
        if (*field < 0) {
            log_text(TRANSCRIBE_LOG_ERROR, missing, family, piece);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    return TRANSCRIBE_OK;
}

transcribe_status resolve_chatml(const Tokenizer& tokenizer, ChatMlTokens& chat, const char* family) {
    return find_pieces(tokenizer,
                       {{"<|im_start|>", &chat.im_start_id},
                        {"<|im_end|>", &chat.im_end_id},
                        {"\xC4\x8A", &chat.newline_id},
                        {"system", &chat.system_id},
                        {"user", &chat.user_id},
                        {"assistant", &chat.assistant_id}},
                       family);
}

}  // namespace transcribe::audio_llm
