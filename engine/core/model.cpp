/*
 * Keeps a model's language lists in step with the C pointer arrays in its capabilities, and
 * clears, copies or interrupts a session's result. The list setters replace the owned strings
 * first and rebuild the pointers after; translation pairs are only matched here and get no C
 * array.
 */
#include "core/model.h"

#include <cstring>
#include <utility>

namespace {
// The pointers hold only while the strings stay in place, so a change to `list` needs a rebuild,
// which also invalidates the array handed out before. An empty list gives count 0 and a null
// array.
void rebuild_cstrs(const std::vector<std::string>& list, std::vector<const char*>& cstrs, int32_t& count,
                   const char* const*& array) {
    cstrs.clear();
    for (const std::string& s : list) cstrs.push_back(s.c_str());
    count = static_cast<int32_t>(cstrs.size());
    array = cstrs.empty() ? nullptr : cstrs.data();
}
}  // namespace

void transcribe_model::set_languages(std::vector<std::string> list) {
    languages = std::move(list);
    rebuild_cstrs(languages, language_cstrs, caps.n_languages, caps.languages);
}

void transcribe_model::set_translate_target_languages(std::vector<std::string> list) {
    translate_targets = std::move(list);
    rebuild_cstrs(translate_targets, translate_target_cstrs, caps.n_translate_targets, caps.translate_targets);
}

void transcribe_model::set_translation_pairs(std::vector<std::string> list) { translation_pairs = std::move(list); }

bool transcribe_model::allows_translation_pair(const char* source, const char* target) const {
    // No listed pairs means no restriction, even for null names. Otherwise the match is exact and
    // directional: with only "en>de" listed, en to de passes, while de to en and EN to de fail.
    if (translation_pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    std::string pair = std::string(source) + ">" + target;
    for (const std::string& p : translation_pairs) {
        if (p == pair) return true;
    }
    return false;
}

void transcribe_session::clear_result() {
    tokens.clear();
    words.clear();
    segments.clear();
    text.clear();
    language.clear();
    timestamp_kind = 0;
    has_result = 0;
    revision = 0;
    stable_segments = 0;
    stable_words = 0;
    stable_tokens = 0;
    received_us = 0;
    committed_us = 0;
    text_policy = 0;
    agree_window = 0;
    stable_bytes = 0;
    committed.clear();
    tentative.clear();
    history.clear();
}

bool transcribe_session::abort_requested() {
    if (abort_callback == nullptr || abort_callback(abort_user_data) == 0) return false;
    // Not reset when a later call returns false, so one granted stop stays on record.
    aborted = 1;
    return true;
}

// Copies instead of moving, so the live result stays readable and a later clear_result does not
// touch the returned set.
transcribe_session::ResultSet transcribe_session::capture_result(int32_t status) const {
    ResultSet r;
    r.tokens = tokens;
    r.words = words;
    r.segments = segments;
    r.text = text;
    r.language = language;
    r.timestamp_kind = timestamp_kind;
    r.has_result = has_result;
    r.status = status;
    r.frontend_us = frontend_us;
    r.encode_us = encode_us;
    r.decode_us = decode_us;
    return r;
}
