/*
 * Splits a streaming transcript into committed text and a tentative tail, then reports what
 * changed. The policy pass derives a candidate stable length, either from agreement among recent
 * hypotheses or from the family's own stable counts, and extends the committed text up to it.
 * Lengths are byte offsets, cut back to UTF-8 boundaries so that no character is split. Publishing
 * must follow the policy pass, since it takes that pass's flags and compares the session with
 * snapshots made before the family ran.
 */
#include "core/stream_policy.h"

#include <algorithm>
#include <cstring>

#include "core/arch.h"
#include "core/model.h"

namespace transcribe {

namespace {
bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

size_t common_prefix(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The stable length that a prefix shared with `text` allows.
size_t shared_prefix_length(const std::string& text, const std::string& other) {
    const size_t p = common_prefix(text, other);
    if (p >= text.size()) return text.size();
    if (p == 0) return 0;
    return cut_to_boundary(text, p);
}

// Finds the prefix shared by the last few hypotheses. With the default window of 3 and the history
// "the cat", "the cap", "the cap s", the oldest entry shares 6 bytes with the others, so "the ca"
// is the candidate.
size_t agreement_candidate(transcribe_session& s) {
    const std::string& t = s.text;
    const size_t window = s.agree_window == 0 ? 3 : static_cast<size_t>(s.agree_window);
    // A window of one has nothing to agree with, so the whole text counts as stable and no history
    // is kept.
    if (window == 1) return t.size();
    s.history.push_back(t);
    while (s.history.size() > window) s.history.pop_front();
    // Nothing is stable until the window has filled.
    if (s.history.size() < window) return 0;
    const std::string& oldest = s.history.front();
    size_t c = oldest.size();
    for (const std::string& entry : s.history) {
        size_t i = common_prefix(oldest, entry);
        if (i >= oldest.size()) {
            c = std::min(c, oldest.size());
        } else if (i == 0) {
            c = 0;
        } else {
            c = std::min(c, cut_to_boundary(oldest, i));
        }
    }
    if (c >= t.size()) return t.size();
    return cut_to_boundary(t, c);
}

size_t family_count_candidate(const transcribe_session& s) {
    const std::string& t = s.text;
    if (s.stable_tokens >= 1) {
        if (s.tokens.empty()) return 0;
        const size_t k = std::min(static_cast<size_t>(s.stable_tokens), s.tokens.size());
        std::string stable;
        for (size_t i = 0; i < k; ++i) stable += s.tokens[i].text;
        if (starts_with(t, stable)) return stable.size();
        // Token texts may start with a space that the session text lacks. Tokens spelling " hello"
        // against the text "hello" match after the erase and give 5.
        if (!stable.empty() && stable[0] == ' ' && (t.empty() || t[0] != ' ')) {
            stable.erase(0, 1);
            if (starts_with(t, stable)) return stable.size();
        }
        return shared_prefix_length(t, stable);
    }
    // Word and segment counts are not mapped to byte positions. They help only when they cover
    // every word or every segment, and then the whole text is stable; a partial count gives 0.
    const bool words_done = s.stable_words >= 1 && static_cast<size_t>(s.stable_words) >= s.words.size();
    const bool segments_done =
        s.stable_segments >= 1 && static_cast<size_t>(s.stable_segments) >= s.segments.size();
    return words_done || segments_done ? t.size() : 0;
}

const char* arch_name_of(const transcribe_session& s) {
    return s.model != nullptr && s.model->arch != nullptr ? s.model->arch->name : nullptr;
}
}  // namespace

size_t cut_to_boundary(const std::string& text, size_t k) {
    // Leaves early because there is no byte at k to inspect. Otherwise k steps back while it
    // points inside a character: for a two-byte character at offset 0, k = 1 becomes 0.
    if (k >= text.size()) return k;
    while (k > 0 && is_continuation(static_cast<unsigned char>(text[k]))) --k;
    return k;
}

int stable_prefix_method(const char* arch_name) {
    if (arch_name == nullptr) return 0;
    if (std::strcmp(arch_name, "parakeet") == 0) return 2;
    if (std::strcmp(arch_name, "moonshine_streaming") == 0) return 1;
    return 0;
}

PolicyFlags apply_stream_text_policy(transcribe_session& s, bool final_pass) {
    const std::string committed_before = s.committed;
    const std::string tentative_before = s.tentative;
    const std::string& t = s.text;
    PolicyFlags flags;

    if (final_pass) {
        if (!s.has_result) {
            s.tentative.clear();
        } else if (s.text_policy == TRANSCRIBE_TEXT_POLICY_NO_STABLE || s.committed.empty() ||
                   starts_with(t, s.committed)) {
            // Committed text grows into the full text only if it is still its prefix, if it is
            // empty, or if the policy has no stable part. Otherwise the text already committed is
            // left unchanged.
            s.committed = t;
            s.stable_bytes = t.size();
            s.tentative.clear();
        } else {
            s.stable_bytes = t.size();
            s.tentative.clear();
        }
        flags.committed_changed = s.committed != committed_before;
        flags.tentative_changed = s.tentative != tentative_before;
        return flags;
    }

    if (!s.has_result) {
        s.tentative.clear();
        flags.tentative_changed = s.tentative != tentative_before;
        return flags;
    }

    size_t candidate = 0;
    if (s.text_policy != TRANSCRIBE_TEXT_POLICY_NO_STABLE) {
        // The family's name selects the method. Only agreement touches the history, so it must run
        // once per feed.
        switch (stable_prefix_method(arch_name_of(s))) {
            case 0: candidate = agreement_candidate(s); break;
            case 1:
            case 2: candidate = family_count_candidate(s); break;
            default: candidate = 0; break;
        }
    }

    const size_t a = cut_to_boundary(t, std::min<size_t>(s.stable_bytes, t.size()));
    const size_t b = cut_to_boundary(t, std::min(candidate, t.size()));
    // Committed text is only ever appended to during feeds. With "the " committed, the text "the
    // cat sat" and a candidate of 7, a is 4 and b is 7: "cat" is added and " sat" stays tentative.
    // If the family rewrote the committed part, nothing is added.
    if (b > a && s.committed.size() == a && starts_with(t, s.committed)) {
        s.committed.append(t, a, b - a);
        s.stable_bytes = b;
        flags.committed_changed = true;
    }
    s.tentative = t.substr(cut_to_boundary(t, std::min<size_t>(s.stable_bytes, t.size())));
    flags.tentative_changed = s.tentative != tentative_before;
    return flags;
}

void publish_observable_delta(transcribe_session& s, transcribe_stream_update* update, int32_t revision_before,
                              const std::string& text_before, uint8_t has_result_before, PolicyFlags flags) {
    const bool changed = s.has_result != has_result_before || s.text != text_before || flags.committed_changed ||
                         flags.tentative_changed || (update != nullptr && update->changed == 1);
    if (changed) {
        // The family may already have moved the revision during its call; it is raised here only
        // if not, so one call does not count twice.
        if (s.revision == revision_before) ++s.revision;
        if (update != nullptr) update->changed = 1;
    } else if (update != nullptr) {
        update->changed = s.revision != revision_before ? 1 : 0;
    }
    if (update == nullptr) return;
    update->revision = s.revision;
    // These flags lie at bytes 40 and 41, beyond the 40 bytes every update must have, so each is
    // written only if the caller's record reaches it.
    if (update->struct_size >= 41) update->committed_changed = flags.committed_changed ? 1 : 0;
    if (update->struct_size >= 42) update->tentative_changed = flags.tentative_changed ? 1 : 0;
}

}  // namespace transcribe
