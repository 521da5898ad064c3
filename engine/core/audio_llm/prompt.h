// The prompt pieces of the audio-LLM families: special pieces looked up in
// the tokenizer at load, and the ChatML pieces several families share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "core/audio_llm/texts.h"
#include "core/tokenizer/tokenizer.h"
#include "transcribe.h"

namespace transcribe::audio_llm {

// Each piece's id into its field, in order: 0, or 4 after `missing`
// (family, piece) for the first piece the tokenizer does not hold.
transcribe_status find_pieces(const Tokenizer& tokenizer,
                              std::initializer_list<std::pair<const char*, int32_t*>> pieces, const char* family,
                              const Text<Arg::s, Arg::s>& missing = "%s: chat-template piece \"%s\" not in tokenizer");

// The ChatML turn pieces.
struct ChatMlTokens {
    int32_t im_start_id = -1;
    int32_t im_end_id = -1;
    int32_t newline_id = -1;  // "Ċ"
    int32_t system_id = -1;
    int32_t user_id = -1;
    int32_t assistant_id = -1;
};

// find_pieces over "<|im_start|>", "<|im_end|>", "Ċ", "system", "user" and
// "assistant".
transcribe_status resolve_chatml(const Tokenizer& tokenizer, ChatMlTokens& chat, const char* family);

}  // namespace transcribe::audio_llm
