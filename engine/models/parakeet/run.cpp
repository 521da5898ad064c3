// The parakeet run: prompt selection and the text rules of result building.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "models/parakeet/parakeet.h"

namespace transcribe::parakeet {

int32_t resolve_prompt_id(const ParakeetHParams& hparams, const char* language) {
    if (!hparams.has_prompt) return -1;
    if (language == nullptr || language[0] == '\0') {
        if (hparams.prompt_auto_id >= 0) return hparams.prompt_auto_id;
        return hparams.prompt_indices.empty() ? -1 : hparams.prompt_indices[0];
    }
    const size_t n = std::min(hparams.prompt_locales.size(), hparams.prompt_indices.size());
    for (size_t i = 0; i < n; ++i) {
        if (hparams.prompt_locales[i] == language) return hparams.prompt_indices[i];
    }
    return -1;
}

bool fill_prompt_one_hot(std::vector<float>& out, int32_t num_prompts, int32_t frames, int32_t batch,
                         const std::vector<int32_t>& ids) {
    const size_t np = (size_t)std::max(num_prompts, 0);
    const size_t nf = (size_t)std::max(frames, 0);
    const size_t nb = (size_t)std::max(batch, 0);
    out.assign(np * nf * nb, 0.0f);
    if (nb == 0) return true;
    if (ids.empty()) return false;
    for (size_t b = 0; b < nb; ++b) {
        const int32_t id = b < ids.size() ? ids[b] : ids[0];
        if (id < 0 || id >= num_prompts) return false;
        float* item = out.data() + b * nf * np;
        for (size_t t = 0; t < nf; ++t) item[t * np + (size_t)id] = 1.0f;
    }
    return true;
}

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

// "<" + 2..3 lowercase letters + "-" + 2..4 letters + ">".
bool is_locale_tag(const std::string& s) {
    if (s.size() < 7 || s.front() != '<' || s.back() != '>') return false;
    size_t i = 1;
    while (i < s.size() && lower(s[i])) ++i;
    const size_t lang = i - 1;
    if (lang < 2 || lang > 3 || i >= s.size() || s[i] != '-') return false;
    const size_t region_start = ++i;
    while (i < s.size() && letter(s[i])) ++i;
    const size_t region = i - region_start;
    return region >= 2 && region <= 4 && i == s.size() - 1;
}

}  // namespace

bool is_strippable_special(const Tokenizer& tokenizer, int32_t id) {
    if (tokenizer.is_control(id)) return true;
    return is_locale_tag(tokenizer.token(id));
}

void normalize_transcript_whitespace(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    text.swap(out);
}

}  // namespace transcribe::parakeet
