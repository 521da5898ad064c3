/*
 * Pins the public C interface from the C++ side: field offsets at compile time, then at run time
 * the record defaults, status texts, extension check, architecture lookup, model language lists
 * and the session's result store. The init tests fill a record with 0xAB before calling its init,
 * so a byte that init leaves alone shows up as a wrong value. One check calls into a function
 * compiled as C, so both languages have to agree on the run parameters. The last tests work
 * directly on the model and session structs and need no model file.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "transcribe.h"

// Defined in a C source, so it needs C linkage here; with C++ name mangling the call would not
// link. The signature is repeated by hand and has to stay in step with the definition.
extern "C" int transcribe_c_run_params_defaults(void);

namespace {

// Makes a moved field a build error rather than a failed test. Callers compiled against the old
// header would read the wrong bytes after such a move, so an offset listed here is part of the
// binary interface.
#define AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

AT(transcribe_model_load_params, backend, 8);
AT(transcribe_model_load_params, gpu_device, 12);
AT(transcribe_session_params, n_threads, 8);
AT(transcribe_session_params, precision, 12);
AT(transcribe_session_params, n_ctx, 16);
AT(transcribe_run_params, task, 8);
AT(transcribe_run_params, timestamps, 12);
AT(transcribe_run_params, pnc, 16);
AT(transcribe_run_params, itn, 20);
AT(transcribe_run_params, language, 24);
AT(transcribe_run_params, target_language, 32);
AT(transcribe_run_params, keep_specials, 40);
// A pointer needs 8-byte alignment, so ext starts at 48 and the bytes between keep_specials at 40
// and this offset cannot be taken up by moving ext forward.
AT(transcribe_run_params, ext, 48);
AT(transcribe_run_params, draft_tokens, 56);
AT(transcribe_stream_params, ext, 8);
AT(transcribe_stream_params, text_policy, 16);
AT(transcribe_stream_params, agree_window, 20);
AT(transcribe_timings, load_ms, 8);
AT(transcribe_timings, frontend_ms, 12);
AT(transcribe_timings, encode_ms, 16);
AT(transcribe_timings, decode_ms, 20);
AT(transcribe_stream_update, changed, 8);
AT(transcribe_stream_update, is_final, 9);
// The two flags before it sit at 8 and 9; this 4-byte field then starts at the next multiple of
// four, 12, not at 10.
AT(transcribe_stream_update, revision, 12);
AT(transcribe_stream_update, received_ms, 16);
AT(transcribe_stream_update, committed_ms, 24);
AT(transcribe_stream_update, uncommitted_ms, 32);
AT(transcribe_stream_update, committed_changed, 40);
AT(transcribe_stream_update, tentative_changed, 41);
AT(transcribe_stream_text, text, 8);
AT(transcribe_stream_text, text_len, 16);
AT(transcribe_stream_text, committed, 24);
AT(transcribe_stream_text, committed_len, 32);
AT(transcribe_stream_text, tentative, 40);
AT(transcribe_stream_text, tentative_len, 48);
AT(transcribe_stream_text, stable_bytes, 56);
AT(transcribe_segment, t0_ms, 8);
AT(transcribe_segment, t1_ms, 16);
AT(transcribe_segment, first_word, 24);
AT(transcribe_segment, n_words, 28);
AT(transcribe_segment, first_token, 32);
AT(transcribe_segment, n_tokens, 36);
AT(transcribe_segment, text, 40);
AT(transcribe_word, t0_ms, 8);
AT(transcribe_word, t1_ms, 16);
AT(transcribe_word, segment_index, 24);
AT(transcribe_word, first_token, 28);
AT(transcribe_word, n_tokens, 32);
// The explicit reserved field fills bytes 36 to 39, so the text pointer lands on 40 without hidden
// padding.
AT(transcribe_word, reserved, 36);
AT(transcribe_word, text, 40);
AT(transcribe_token, id, 8);
AT(transcribe_token, p, 12);
AT(transcribe_token, t0_ms, 16);
AT(transcribe_token, t1_ms, 24);
AT(transcribe_token, segment_index, 32);
AT(transcribe_token, word_index, 36);
AT(transcribe_token, text, 40);
AT(transcribe_backend_device, name, 8);
AT(transcribe_backend_device, description, 16);
AT(transcribe_backend_device, kind, 24);
AT(transcribe_backend_device, device_id, 32);
AT(transcribe_backend_device, memory_total, 40);
AT(transcribe_backend_device, memory_free, 48);
AT(transcribe_backend_device, type, 56);
// The tag follows the 8-byte struct_size. Extension records share this 16-byte start, which lets
// one check read the size and tag before the concrete type is known; their own fields begin at 16.
AT(transcribe_ext_header, tag, 8);
AT(transcribe_whisper_run_ext, initial_prompt, 16);
AT(transcribe_whisper_run_ext, prompt_tokens, 24);
AT(transcribe_whisper_run_ext, n_prompt_tokens, 32);
AT(transcribe_whisper_run_ext, prompt_condition, 40);
AT(transcribe_whisper_run_ext, condition_on_prev_tokens, 44);
AT(transcribe_whisper_run_ext, max_prompt_tokens, 48);
AT(transcribe_whisper_run_ext, temperature, 52);
AT(transcribe_whisper_run_ext, temperature_increment, 56);
AT(transcribe_whisper_run_ext, compression_ratio_threshold, 60);
AT(transcribe_whisper_run_ext, logprob_threshold, 64);
AT(transcribe_whisper_run_ext, no_speech_threshold, 68);
AT(transcribe_whisper_run_ext, seed, 72);
// The last field ends at 76 + 4 = 80, exactly the record size checked in the C source, so there is
// no trailing padding here.
AT(transcribe_whisper_run_ext, max_initial_timestamp, 76);
AT(transcribe_whisper_chunk_trace, start_ms, 8);
AT(transcribe_whisper_chunk_trace, end_ms, 16);
AT(transcribe_whisper_chunk_trace, temperature, 24);
AT(transcribe_whisper_chunk_trace, compression_ratio, 28);
AT(transcribe_whisper_chunk_trace, avg_logprob, 32);
AT(transcribe_whisper_chunk_trace, no_speech_prob, 36);
AT(transcribe_whisper_chunk_trace, is_silence, 40);
AT(transcribe_whisper_chunk_trace, attempt, 44);

TEST(StatusString, EveryCodeHasItsText) {
    struct Case {
        transcribe_status status;
        const char* text;
    };
    // Codes are given as plain numbers, so renumbering a status constant fails here even if its
    // text moves along with it. The known codes run from 0 to 18 without a gap; 19, -1 and 1000
    // probe just above, below and far outside that range and must give the fallback text, not a
    // null pointer.
    const Case cases[] = {
        {0, "ok"},
        {1, "invalid argument"},
        {2, "not implemented"},
        {3, "file not found"},
        {4, "gguf load error"},
        {5, "unsupported architecture"},
        {6, "unsupported variant"},
        {7, "out of memory"},
        {8, "backend error"},
        {9, "sample rate mismatch"},
        {10, "unsupported language"},
        {11, "unsupported task"},
        {12, "unsupported timestamp granularity"},
        {13, "aborted by callback"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {15, "model does not support runtime PNC control (reserved; not currently returned)"},
        {16, "model does not support runtime ITN control (reserved; not currently returned)"},
        {17, "input audio too long for model context"},
        {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
        {19, "unknown status"},
        {-1, "unknown status"},
        {1000, "unknown status"},
    };
    for (const Case& c : cases) EXPECT_STREQ(transcribe_status_string(c.status), c.text) << c.status;
}

// The literal has to change together with the library's version.
TEST(Version, IsFixedText) { EXPECT_STREQ(transcribe_version(), "0.1.3"); }

// Fills a record with 0xAB, runs its init and returns the bytes.
template <typename Record>
std::vector<unsigned char> init_bytes(void (*init)(Record*)) {
    // Record is deduced from the init function's parameter type, so callers just pass the
    // function. The fill covers padding too, and copying the record out as raw bytes lets the
    // caller inspect padding as well as named fields.
    Record record;
    std::memset(&record, 0xAB, sizeof(record));
    init(&record);
    std::vector<unsigned char> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

// Holds for records whose defaults are all zero apart from struct_size. For the 24-byte
// transcribe_timings, bytes 0 to 7 must read as 24 and bytes 8 to 23 must be 0. Padding counts
// too, so an init that only assigns the named fields would leave 0xAB behind and fail.
template <typename Record>
void expect_zero_init(void (*init)(Record*)) {
    const std::vector<unsigned char> bytes = init_bytes(init);
    uint64_t size = 0;
    // The size is copied out of the byte buffer, as reading it through a cast pointer would break
    // the aliasing rules. The loop below starts at 8 to skip these bytes.
    std::memcpy(&size, bytes.data(), 8);
    EXPECT_EQ(size, sizeof(Record));
    for (size_t i = 8; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    init(nullptr);  // ignored
}

// Only records without a nonzero default belong in this list. The run parameters and the tagged
// extensions have such defaults and are tested field by field below; the Whisper inits also return
// a pointer, so they do not match the helper's parameter type.
TEST(RecordInit, ZeroDefaultRecords) {
    expect_zero_init(transcribe_model_load_params_init);
    expect_zero_init(transcribe_session_params_init);
    expect_zero_init(transcribe_stream_params_init);
    expect_zero_init(transcribe_timings_init);
    expect_zero_init(transcribe_stream_update_init);
    expect_zero_init(transcribe_stream_text_init);
    expect_zero_init(transcribe_segment_init);
    expect_zero_init(transcribe_word_init);
    expect_zero_init(transcribe_token_init);
    expect_zero_init(transcribe_backend_device_init);
}

TEST(RecordInit, RunParamsDefaults) {
    transcribe_run_params params;
    std::memset(&params, 0xAB, sizeof(params));
    transcribe_run_params_init(&params);
    EXPECT_EQ(params.struct_size, 64u);
    EXPECT_EQ(params.task, 0);
    // Together with draft_tokens = -1, this is why the zero-fill helper cannot be used for this
    // record.
    EXPECT_EQ(params.timestamps, 1);
    EXPECT_EQ(params.pnc, 0);
    EXPECT_EQ(params.itn, 0);
    EXPECT_EQ(params.language, nullptr);
    EXPECT_EQ(params.target_language, nullptr);
    EXPECT_EQ(params.keep_specials, 0);
    EXPECT_EQ(params.ext, nullptr);
    EXPECT_EQ(params.draft_tokens, -1);
    EXPECT_EQ(params.reserved, 0);
    transcribe_run_params_init(nullptr);
    // Runs the same init from C code. A 1 means the C compiler's view of the record found the same
    // size, timestamps, draft_tokens and language.
    EXPECT_EQ(transcribe_c_run_params_defaults(), 1);
}

TEST(RecordInit, WhisperRecords) {
    // Unlike the other inits tested here by value, this one hands its argument back, so null in
    // must give null out and a valid record must return its own address.
    EXPECT_EQ(transcribe_whisper_run_ext_init(nullptr), nullptr);
    transcribe_whisper_run_ext ext;
    std::memset(&ext, 0xAB, sizeof(ext));
    EXPECT_EQ(transcribe_whisper_run_ext_init(&ext), &ext);
    EXPECT_EQ(ext.struct_size, 80u);
    EXPECT_EQ(ext.tag, 0x4E524857u);
    EXPECT_EQ(ext.reserved, 0u);
    EXPECT_EQ(ext.initial_prompt, nullptr);
    EXPECT_EQ(ext.n_prompt_tokens, 0u);
    EXPECT_EQ(ext.prompt_condition, WHISPER_PROMPT_FIRST_SEGMENT);
    EXPECT_EQ(ext.condition_on_prev_tokens, 0);
    EXPECT_EQ(ext.max_prompt_tokens, 223);
    EXPECT_EQ(ext.temperature, 0.0f);
    // The float comparisons are exact: the stored default must be the very float that the literal
    // 0.2f gives, not a near value reached by arithmetic.
    EXPECT_EQ(ext.temperature_increment, 0.2f);
    EXPECT_EQ(ext.compression_ratio_threshold, 2.4f);
    EXPECT_EQ(ext.logprob_threshold, -1.0f);
    EXPECT_EQ(ext.no_speech_threshold, 0.6f);
    EXPECT_EQ(ext.seed, 0u);
    EXPECT_EQ(ext.max_initial_timestamp, 1.0f);

    EXPECT_EQ(transcribe_whisper_chunk_trace_init(nullptr), nullptr);
    transcribe_whisper_chunk_trace trace;
    std::memset(&trace, 0xAB, sizeof(trace));
    EXPECT_EQ(transcribe_whisper_chunk_trace_init(&trace), &trace);
    EXPECT_EQ(trace.struct_size, 48u);
    EXPECT_EQ(trace.attempt, 0);
    EXPECT_EQ(trace.is_silence, 0);
}

// In these records -1 is the default of the tuning fields, which keeps "not set" apart from an
// explicit 0. Each record also carries its own tag, the value by which the extension check tells
// one kind from another.
TEST(RecordInit, StreamExtensions) {
    transcribe_parakeet_stream_ext pkst;
    std::memset(&pkst, 0xAB, sizeof(pkst));
    transcribe_parakeet_stream_ext_init(&pkst);
    EXPECT_EQ(pkst.struct_size, 24u);
    EXPECT_EQ(pkst.tag, 0x54534B50u);
    EXPECT_EQ(pkst.reserved, 0u);
    EXPECT_EQ(pkst.att_context_right, -1);
    EXPECT_EQ(pkst.reserved1, 0);

    transcribe_parakeet_buffered_stream_ext pkbs;
    std::memset(&pkbs, 0xAB, sizeof(pkbs));
    transcribe_parakeet_buffered_stream_ext_init(&pkbs);
    EXPECT_EQ(pkbs.struct_size, 32u);
    EXPECT_EQ(pkbs.tag, TRANSCRIBE_TAG('P', 'K', 'B', 'S'));
    EXPECT_EQ(pkbs.left_ms, -1);
    EXPECT_EQ(pkbs.chunk_ms, -1);
    EXPECT_EQ(pkbs.right_ms, -1);
    EXPECT_EQ(pkbs.reserved1, 0);

    transcribe_moonshine_streaming_stream_ext msst;
    std::memset(&msst, 0xAB, sizeof(msst));
    transcribe_moonshine_streaming_stream_ext_init(&msst);
    EXPECT_EQ(msst.struct_size, 24u);
    EXPECT_EQ(msst.tag, 0x5453534Du);
    EXPECT_EQ(msst.partial_interval_ms, -1);
    EXPECT_EQ(msst.reserved1, 0);

    transcribe_voxtral_realtime_stream_ext vrst;
    std::memset(&vrst, 0xAB, sizeof(vrst));
    transcribe_voxtral_realtime_stream_ext_init(&vrst);
    EXPECT_EQ(vrst.struct_size, 24u);
    EXPECT_EQ(vrst.tag, 0x54535256u);
    EXPECT_EQ(vrst.delay_tokens, -1);
    EXPECT_EQ(vrst.interval_ms, -1);

    // Nothing is returned to compare, so the test here is simply that these calls come back
    // without touching memory.
    transcribe_parakeet_stream_ext_init(nullptr);
    transcribe_parakeet_buffered_stream_ext_init(nullptr);
    transcribe_moonshine_streaming_stream_ext_init(nullptr);
    transcribe_voxtral_realtime_stream_ext_init(nullptr);
}

TEST(ExtCheck, OrderOfChecks) {
    // Has the same 16-byte start as the public header, plus 16 bytes of payload. That makes 32
    // real bytes, enough to back the largest size claimed in the table.
    struct Ext {
        uint64_t struct_size;
        uint32_t tag;
        uint32_t reserved;
        unsigned char payload[16];
    };
    const uint32_t pkst = TRANSCRIBE_TAG('P', 'K', 'S', 'T');
    // Fixes the byte order of the tag macro: the first character goes into the lowest byte. 'P' is
    // 0x50 and ends the number, 'T' is 0x54 and leads it.
    EXPECT_EQ(pkst, 0x54534B50u);
    struct Case {
        uint64_t size;
        uint32_t tag;
        uint64_t min_size;
        transcribe_status expected;
    };
    // Three checks run in a fixed order: a size below the 16-byte header gives 14, a wrong tag
    // gives 1, a size below min_size gives 14 again. The row with size 16 and the wrong tag fails
    // both later checks and must report 1; with size 8 the same tag is never reached, so it
    // reports 14. A size above the minimum, such as 32 against 24, passes, so a longer record is
    // accepted.
    const Case cases[] = {
        {15, pkst, 24, 14},                                // header too small
        {16, TRANSCRIBE_TAG('P', 'K', 'B', 'S'), 24, 1},   // wrong tag before payload size
        {8, TRANSCRIBE_TAG('P', 'K', 'B', 'S'), 24, 14},   // header check first
        {23, pkst, 24, 14},                                // payload too small
        {24, pkst, 24, 0},
        {32, pkst, 24, 0},
        {16, pkst, 16, 0},
    };
    for (const Case& c : cases) {
        // struct_size is set to the claimed size from the table, not to sizeof(Ext); the check has
        // only this field to go by.
        Ext ext{c.size, c.tag, 0, {}};
        EXPECT_EQ(transcribe_ext_check(&ext, pkst, c.min_size), c.expected) << c.size << " " << c.tag;
    }
    // An extension is optional, so a null pointer counts as success and not as a missing struct.
    EXPECT_EQ(transcribe_ext_check(nullptr, pkst, 24), 0);
}

TEST(FindArch, EveryNameInLookupOrder) {
    // Several names are prefixes of others, such as "voxtral" of "voxtral_realtime" and "canary"
    // of "canary_qwen". The lookup therefore has to compare whole strings; a prefix match could
    // return the wrong entry, which the name check below would catch.
    const char* names[] = {
        "parakeet",  "cohere_asr", "canary",       "qwen3_asr",   "voxtral",        "voxtral_realtime",
        "canary_qwen", "whisper",  "moonshine",    "moonshine_streaming", "sensevoice", "funasr_nano",
        "gigaam",    "granite_speech", "granite_speech_nar", "medasr",
    };
    for (const char* name : names) {
        const transcribe::Arch* arch = transcribe::find_arch(name);
        // Has to be an ASSERT, since the next line dereferences the pointer.
        ASSERT_NE(arch, nullptr) << name;
        EXPECT_STREQ(arch->name, name);
    }
    // Comparing addresses shows that the lookup returns the shared arch object itself and not a
    // copy. The namespace may differ from the lookup name: "granite_speech" is found in granite
    // and "cohere_asr" in cohere.
    EXPECT_EQ(transcribe::find_arch("moonshine_streaming"), &transcribe::moonshine_streaming::arch);
    EXPECT_EQ(transcribe::find_arch("moonshine"), &transcribe::moonshine::arch);
    EXPECT_EQ(transcribe::find_arch("granite_speech"), &transcribe::granite::arch);
    EXPECT_EQ(transcribe::find_arch("granite_speech_nar"), &transcribe::granite_nar::arch);
    EXPECT_EQ(transcribe::find_arch("cohere_asr"), &transcribe::cohere::arch);
}

TEST(FindArch, UnknownNames) {
    // Near misses: a bare namespace name, the empty string, different case, a trailing space and a
    // stray byte after a valid name. The match is exact, with no trimming or case folding.
    const char* names[] = {"granite", "", "Parakeet", "parakeet ", "sensevoice\xff", "llama"};
    for (const char* name : names) EXPECT_EQ(transcribe::find_arch(name), nullptr) << name;
    EXPECT_EQ(transcribe::find_arch(nullptr), nullptr);
}

TEST(ModelLanguages, ListsBuildCapabilityArrays) {
    transcribe_model model;
    model.set_languages({"en", "zh"});
    ASSERT_EQ(model.caps.n_languages, 2);
    ASSERT_NE(model.caps.languages, nullptr);
    EXPECT_STREQ(model.caps.languages[0], "en");
    EXPECT_STREQ(model.caps.languages[1], "zh");
    // An empty list must also reset the pointer to null. Left as it was, it would still point at
    // the array built for the previous list.
    model.set_languages({});
    EXPECT_EQ(model.caps.n_languages, 0);
    EXPECT_EQ(model.caps.languages, nullptr);

    model.set_translate_target_languages({"de"});
    EXPECT_EQ(model.caps.n_translate_targets, 1);
    EXPECT_STREQ(model.caps.translate_targets[0], "de");
    model.set_translate_target_languages({});
    EXPECT_EQ(model.caps.translate_targets, nullptr);
}

TEST(ModelLanguages, TranslationPairs) {
    struct Case {
        std::vector<std::string> pairs;
        const char* source;
        const char* target;
        bool allowed;
    };
    // Pairs are written "source>target". An empty list means no restriction, so even null codes
    // are allowed. Once a pair is listed, both codes must match one entry exactly: with "en>de",
    // an empty or null source is refused rather than taken as a wildcard, "de" to "en" is refused
    // because direction counts, and "EN" because case counts.
    const Case cases[] = {
        {{}, "", "de", true},
        {{}, nullptr, nullptr, true},
        {{"en>de"}, "", "de", false},
        {{"en>de"}, nullptr, "de", false},
        {{"en>de"}, "en", "", false},
        {{"en>de"}, "en", "de", true},
        {{"en>de"}, "de", "en", false},
        {{"en>de", "fr>es"}, "fr", "es", true},
        {{"en>de"}, "EN", "de", false},
    };
    for (const Case& c : cases) {
        // A fresh model per row keeps the pairs of one case from affecting the next.
        transcribe_model model;
        model.set_translation_pairs(c.pairs);
        EXPECT_EQ(model.allows_translation_pair(c.source, c.target), c.allowed)
            << (c.source ? c.source : "(null)") << ">" << (c.target ? c.target : "(null)");
    }
}

TEST(ResultStore, ClearKeepsStreamStateFlagsAndTimings) {
    transcribe_session session;
    // From here on the fields get nonzero or non-empty values, so a field that the clear resets
    // can be told from one it leaves alone.
    session.tokens.push_back({7, "a", 0.5f, 0, 10, 0, -1});
    session.words.push_back({"a", 0, 10, 0, 0, 1});
    session.segments.push_back({"a", 0, 10, 0, 1, 0, 1});
    session.text = "a";
    session.language = "en";
    session.timestamp_kind = 2;
    session.has_result = 1;
    session.stream_state = transcribe::STREAM_FINALIZED;
    session.revision = 4;
    session.stable_tokens = 1;
    session.received_us = 100;
    session.committed_us = 50;
    session.text_policy = 1;
    session.agree_window = 3;
    session.committed = "a";
    session.tentative = "b";
    session.stable_bytes = 1;
    session.history.push_back("a");
    session.stream_language = "en";
    session.aborted = 1;
    session.encode_us = 9;
    // Captured before the clear, so the list holds one stored result that the clear must not drop.
    session.results.push_back(session.capture_result(0));

    session.clear_result();
    EXPECT_TRUE(session.tokens.empty() && session.words.empty() && session.segments.empty());
    EXPECT_TRUE(session.text.empty() && session.language.empty());
    EXPECT_EQ(session.has_result, 0);
    EXPECT_EQ(session.timestamp_kind, 0);
    EXPECT_EQ(session.revision, 0);
    EXPECT_EQ(session.stable_tokens, 0);
    EXPECT_EQ(session.received_us, 0);
    EXPECT_EQ(session.committed_us, 0);
    EXPECT_EQ(session.text_policy, 0);
    EXPECT_EQ(session.agree_window, 0);
    EXPECT_EQ(session.stable_bytes, 0u);
    EXPECT_TRUE(session.committed.empty() && session.tentative.empty() && session.history.empty());
    // kept
    EXPECT_EQ(session.stream_state, transcribe::STREAM_FINALIZED);
    // These belong to the stream or the run rather than to the current result: the state, the
    // stream's language, the abort flag and the timings. Code that starts a new run cannot rely on
    // clear_result to reset them.
    EXPECT_EQ(session.stream_language, "en");
    EXPECT_EQ(session.aborted, 1);
    EXPECT_EQ(session.encode_us, 9);
    ASSERT_EQ(session.results.size(), 1u);
    EXPECT_EQ(transcribe_n_tokens(&session), 0);
    // The public getter must give an empty string after a clear, not null; EXPECT_STREQ tells the
    // two apart.
    EXPECT_STREQ(transcribe_full_text(&session), "");
}

TEST(ResultStore, CaptureCopiesResultStatusAndTimings) {
    transcribe_session session;
    session.tokens.push_back({3, "x", 0.0f, 10, 20, 0, -1});
    session.text = "x";
    session.language = "zh";
    session.timestamp_kind = 4;
    session.has_result = 1;
    session.frontend_us = 1;
    session.encode_us = 2;
    session.decode_us = 3;
    // The status is taken from the argument, here 13, the code for an aborted run; the other
    // values come from the session.
    transcribe_session::ResultSet set = session.capture_result(13);
    // Clearing the session before the checks proves that the set owns its tokens and strings. If
    // it only referred to the session's storage, the token count and texts below would come out
    // empty or invalid.
    session.clear_result();
    ASSERT_EQ(set.tokens.size(), 1u);
    EXPECT_EQ(set.tokens[0].id, 3);
    EXPECT_EQ(set.text, "x");
    EXPECT_EQ(set.language, "zh");
    EXPECT_EQ(set.timestamp_kind, 4);
    EXPECT_EQ(set.has_result, 1);
    EXPECT_EQ(set.status, 13);
    EXPECT_EQ(set.frontend_us, 1);
    EXPECT_EQ(set.encode_us, 2);
    EXPECT_EQ(set.decode_us, 3);
}

}  // namespace
