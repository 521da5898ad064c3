/*
 * Drives the library's C interface from loading a model through sessions and runs to result
 * getters and logging, mostly against a fake family whose answers each test sets through
 * FakeFamily::control(). The tests compare plain status numbers: 0 is success, 1 a bad argument, 2
 * an operation that is not there, 14 a record whose stated size is too small. LoadFile tests start
 * from files written to temporary paths, while Run tests start from a model and session built in
 * SetUp. The log route belongs to the whole process, so tests that set it by hand also unset it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/model.h"
#include "support/fake_family.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "transcribe.h"

namespace {

using test_support::FakeFamily;
using test_support::GgufWriter;
using test_support::LogCapture;

// Writes the smallest file the fake family loads. `extra` adds or replaces keys before the write.
// The u32 key is there so that a test can see that it stays out of the model's string table. A
// failed write marks the test as failed but still returns the path.
std::string write_fake_gguf(const std::string& name, const std::function<void(GgufWriter&)>& extra = {}) {
    GgufWriter w;
    w.set_string("general.architecture", "test_fake");
    w.set_string("general.name", "tiny");
    w.set_u32("stt.test.count", 3);
    if (extra) extra(w);
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    return path;
}

// GoogleTest builds a new fixture for each test and its members in the order declared, so the fake
// family exists before the log capture starts and outlasts it.
class LoadFile : public ::testing::Test {
protected:
    FakeFamily family;
    LogCapture log;
};

TEST_F(LoadFile, ArgumentAndFileChecks) {
    const std::string empty = test_support::temp_path("empty.bin");
    test_support::write_bytes(empty, {});
    const std::string three = test_support::temp_path("three.bin");
    test_support::write_bytes(three, {'G', 'G', 'U'});
    const std::string missing = test_support::temp_path("missing.gguf");

    // A junk address rather than null, so that the null found afterwards proves that the failing
    // call cleared the pointer.
    transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
    EXPECT_EQ(transcribe_model_load_file(missing.c_str(), nullptr, &model), 3);
    EXPECT_EQ(model, nullptr);

    model = reinterpret_cast<transcribe_model*>(0x1);
    EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &model), 1);
    EXPECT_EQ(model, nullptr);
    // The file is missing too, which alone would give 3; the 1 shows that the arguments are
    // checked first.
    EXPECT_EQ(transcribe_model_load_file(missing.c_str(), nullptr, nullptr), 1);

    EXPECT_EQ(transcribe_model_load_file(empty.c_str(), nullptr, &model), 4);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "transcribe_model_load_file: short read on file magic for " + empty));
    // Three of the magic's four bytes are as bad as none.
    EXPECT_EQ(transcribe_model_load_file(three.c_str(), nullptr, &model), 4);
    EXPECT_EQ(model, nullptr);
}

// The file does not exist, so a 3 means that the parameters passed and the loader went on to the
// file, while 1 or 14 means that it stopped before that.
TEST_F(LoadFile, BadParamsRefusedBeforeTheFileIsLookedAt) {
    const std::string missing = test_support::temp_path("missing.gguf");
    struct Case {
        uint64_t size;
        int32_t backend;
        transcribe_status expected;
    };
    // Each row is size, backend, status. Backend 5 is the highest accepted and gets as far as the
    // missing file (3), while 6 and -1 are out of range (1). Sizes 8 and 15 fall short of the
    // 16-byte record and give 14, although their backends are valid.
    const Case cases[] = {{16, 6, 1}, {16, -1, 1}, {8, 0, 14}, {15, 1, 14}, {16, 5, 3}};
    for (const Case& c : cases) {
        transcribe_model_load_params params;
        transcribe_model_load_params_init(&params);
        // Overwrites the size that the init call has just filled in; the record itself stays
        // whole, only its claim changes.
        params.struct_size = c.size;
        params.backend = c.backend;
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(missing.c_str(), &params, &model), c.expected) << c.backend;
        EXPECT_EQ(model, nullptr);
    }
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request 6"));
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request -1"));
}

TEST_F(LoadFile, LegacyMagicGoesToTheWhisperLoader) {
    const std::string path = test_support::temp_path("legacy.bin");
    // Four bytes of magic and four more: enough to be recognised and handed to the whisper loader,
    // too few for the parameters that it reads next.
    test_support::write_bytes(path, {'l', 'm', 'g', 'g', 0, 0, 0, 0});
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper-bin: short read on hparams"));
    // No line may mention gguf, which shows that the GGUF reader was never tried as a fallback.
    // The file is named legacy.bin so that a line quoting its name cannot match by accident.
    for (const auto& line : log.lines()) EXPECT_EQ(line.second.find("gguf"), std::string::npos) << line.second;
}

TEST_F(LoadFile, NotGgufIsLoadError) {
    const std::string path = test_support::temp_path("junk.bin");
    // Twelve bytes, so the magic can be read in full and the refusal comes from its content, not
    // from a short read as in ArgumentAndFileChecks.
    test_support::write_bytes(path, {'J', 'U', 'N', 'K', 1, 2, 3, 4, 5, 6, 7, 8});
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), 4);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "loader: " + path + " is not a valid GGUF file"));
}

// A registered family that offers no operation.
const transcribe::Arch k_no_operations = {"no_operations", nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr,         nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(LoadFile, ArchitectureLookup) {
    // Makes the name known to the lookup without giving it a loader. The registration is global,
    // so the end of the test takes it back.
    transcribe::register_extra_arch(&k_no_operations);
    struct Case {
        const char* architecture;
        transcribe_status expected;
        std::string message;  // the file's path follows
    };
    // A name that is not registered gives 5, and its message ends with the file's path. A
    // registered family without a load operation gives 2 with a message that is already complete.
    const Case cases[] = {
        {"no_such_family", 5, "transcribe_model_load_file: unknown architecture \"no_such_family\" in "},
        {"granite", 5, "transcribe_model_load_file: unknown architecture \"granite\" in "},
        {"no_operations", 2, "transcribe_model_load_file: the no_operations family cannot load models yet"},
    };
    for (const Case& c : cases) {
        GgufWriter w;
        w.set_string("general.architecture", c.architecture);
        const std::string path = test_support::temp_path(std::string(c.architecture) + ".gguf");
        ASSERT_TRUE(w.write(path));
        log.clear();
        transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), c.expected) << c.architecture;
        EXPECT_EQ(model, nullptr);
        // The path is added only for status 5, to match the two shapes of message in the table.
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.expected == 5 ? c.message + path : c.message)) << c.architecture;
    }
    transcribe::register_extra_arch(nullptr);
}

TEST_F(LoadFile, SuccessCopiesStringKeysAndLists) {
    const std::string path = write_fake_gguf("ok.gguf", [](GgufWriter& w) {
        w.set_string("stt.variant", "tiny-v2");
        w.set_strings("general.languages", {"en", "zh"});
        w.set_bool("stt.capability.translate", true);
    });
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), 0);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->variant, "tiny-v2");
    EXPECT_EQ(model->gguf_strings.at("general.architecture"), "test_fake");
    EXPECT_EQ(model->gguf_strings.at("general.name"), "tiny");
    EXPECT_EQ(model->gguf_strings.at("stt.variant"), "tiny-v2");
    // Only string values are copied into this table; the u32 key from write_fake_gguf must not
    // show up in it.
    EXPECT_EQ(model->gguf_strings.count("stt.test.count"), 0u);
    // Counted from the two entries of general.languages.
    EXPECT_EQ(model->caps.n_languages, 2);
    EXPECT_TRUE(model->caps.translate);
    transcribe_model_free(model);
    // The count is back at zero, so freeing through the C interface destroyed the family's own
    // model object.
    EXPECT_EQ(FakeFamily::models_alive(), 0);
    // Freeing null is allowed and does nothing.
    transcribe_model_free(nullptr);
}

// However a family's load fails, by status or by exception, the caller must get a status and a
// null model, and the half-built model must be gone. No exception may cross the C interface.
TEST_F(LoadFile, FailedOrThrowingLoadDestroysTheModel) {
    struct Case {
        transcribe_status load_status;
        const char* load_throw;
        transcribe_status expected;
        const char* message;
    };
    // An empty load_throw means that the load returns load_status. A family's own status, 4 here,
    // passes through unchanged; bad_alloc becomes 7, and any other exception, even one not derived
    // from std::exception, becomes 8.
    const Case cases[] = {
        {4, "", 4, nullptr},
        {0, "bad_alloc", 7, "transcribe_model_load_file: out of memory"},
        {0, "runtime", 8, "transcribe_model_load_file: caught backend exception: boom"},
        {0, "unknown", 8, "transcribe_model_load_file: caught unknown backend exception"},
    };
    const std::string path = write_fake_gguf("fail.gguf");
    for (const Case& c : cases) {
        // Both controls are set in every round, so that no case inherits the failure of the one
        // before.
        FakeFamily::control().load_status = c.load_status;
        FakeFamily::control().load_throw = c.load_throw;
        log.clear();
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), c.expected) << c.load_throw;
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(FakeFamily::models_alive(), 0);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
        }
    }
}

// A fake model and session built directly, for the run and getter paths.
class Run : public ::testing::Test {
protected:
    // Uses the real session init with null parameters, so each Run test starts with default
    // settings. ASSERT ends the setup if that fails, and GoogleTest then skips the test body.
    void SetUp() override {
        model = test_support::make_fake_model();
        ASSERT_EQ(transcribe_session_init(model, nullptr, &session), 0);
        transcribe_run_params_init(&params);
    }
    // The session goes first because it refers to the model. The counts then catch a session or
    // model that a test left behind.
    void TearDown() override {
        transcribe_session_free(session);
        transcribe_model_free(model);
        EXPECT_EQ(FakeFamily::models_alive(), 0);
        EXPECT_EQ(FakeFamily::sessions_alive(), 0);
    }
    // Runs with the fixture's own params, which tests change beforehand. A change stays for later
    // calls in the same test.
    transcribe_status run() { return transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), &params); }

    FakeFamily family;
    LogCapture log;
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    transcribe_run_params params;
    // 1600 zero samples. The content does not matter to the fake family, but ArgumentChecks
    // expects exactly this count to reach it.
    std::vector<float> pcm = std::vector<float>(1600, 0.0f);
};

TEST_F(Run, SessionInitChecks) {
    struct Case {
        uint64_t size;
        int32_t n_threads;
        int32_t precision;
        int32_t n_ctx;
        transcribe_status expected;
    };
    // Columns are size, n_threads, precision, n_ctx, status. Fields beyond the stated size are not
    // read: with n_ctx = -1, size 20 still covers the field and gives 1, while size 16 ends before
    // it and gives 0. Below 16 the record is refused with 14. Precision is accepted at 0 and 2 and
    // refused at 3 and -1.
    const Case cases[] = {
        {24, 0, 0, 0, 0},   {24, 4, 2, 512, 0}, {8, 0, 0, 0, 14},  {15, 0, 0, 0, 14}, {24, -1, 0, 0, 1},
        {24, 0, 3, 0, 1},   {24, 0, -1, 0, 1},  {24, 0, 0, -1, 1}, {20, 0, 0, -1, 1}, {16, 0, 0, -1, 0},
    };
    for (const Case& c : cases) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.struct_size = c.size;
        sp.n_threads = c.n_threads;
        sp.precision = c.precision;
        sp.n_ctx = c.n_ctx;
        // Junk again, so that a refused init is seen to clear it.
        transcribe_session* s = reinterpret_cast<transcribe_session*>(0x1);
        EXPECT_EQ(transcribe_session_init(model, &sp, &s), c.expected) << c.size << " " << c.n_ctx;
        if (c.expected == 0) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->n_threads, c.n_threads);
            EXPECT_EQ(s->precision, c.precision);
            // Freed inside the loop; otherwise TearDown would find live sessions.
            transcribe_session_free(s);
        } else {
            EXPECT_EQ(s, nullptr);
        }
    }
    transcribe_session* s = reinterpret_cast<transcribe_session*>(0x1);
    EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &s), 1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(transcribe_session_init(model, nullptr, nullptr), 1);

    transcribe_model bare;  // no Arch record
    EXPECT_EQ(transcribe_session_init(&bare, nullptr, &s), 2);
}

TEST_F(Run, FailedSessionInitDestroysTheSession) {
    // First the family's init reports a failure, then it throws. The status goes back to 0 in
    // between, so that the second 8 can only come from the exception.
    FakeFamily::control().init_status = 8;
    transcribe_session* s = nullptr;
    EXPECT_EQ(transcribe_session_init(model, nullptr, &s), 8);
    EXPECT_EQ(s, nullptr);
    FakeFamily::control().init_status = 0;
    FakeFamily::control().init_throw = "runtime";
    EXPECT_EQ(transcribe_session_init(model, nullptr, &s), 8);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "transcribe_session_init: caught backend exception: boom"));
    EXPECT_EQ(FakeFamily::sessions_alive(), 1);  // the fixture's own
}

TEST_F(Run, ArgumentChecks) {
    EXPECT_EQ(transcribe_run(nullptr, pcm.data(), 10, &params), 1);
    EXPECT_EQ(transcribe_run(session, nullptr, 10, &params), 1);
    EXPECT_EQ(transcribe_run(session, pcm.data(), 0, &params), 1);
    EXPECT_EQ(transcribe_run(session, pcm.data(), -5, &params), 1);
    // 48 and 55 lie below the smallest accepted size, 56, and are refused before the fake family
    // runs; its run counter is still 0 afterwards.
    params.struct_size = 48;
    EXPECT_EQ(run(), 14);
    params.struct_size = 55;
    EXPECT_EQ(run(), 14);
    EXPECT_EQ(FakeFamily::control().runs, 0);

    // An older caller's 56-byte record: draft_tokens keeps its default.
    params.struct_size = 56;
    // This field lies beyond byte 56, so the value set here must be ignored and the family must
    // see the default, -1.
    params.draft_tokens = 7;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(FakeFamily::control().last_params.draft_tokens, -1);
    EXPECT_EQ(FakeFamily::control().last_n_samples, 1600);

    // Null parameters mean the defaults, among them timestamps = 1.
    EXPECT_EQ(transcribe_run(session, pcm.data(), 10, nullptr), 0);
    EXPECT_EQ(FakeFamily::control().last_params.timestamps, 1);
}

TEST_F(Run, EnumerationAndCapabilityChecks) {
    // The model offers segment timestamps at most, which separates values that do not exist from
    // values that it cannot serve.
    model->caps.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    struct Case {
        int32_t task, timestamps, pnc, itn;
        transcribe_status expected;
    };
    // Columns are task, timestamps, pnc, itn, status. Values outside an enumeration give 1, such
    // as task 2 or timestamps 5. Timestamps 3 and 4 exist but are finer than segments, so they
    // give 12. Task 1 is valid but the model does not translate, so it gives 11.
    const Case cases[] = {
        {0, 1, 0, 0, 0},  {2, 1, 0, 0, 1},  {-1, 1, 0, 0, 1}, {0, 5, 0, 0, 1},  {0, -1, 0, 0, 1},
        {0, 1, 3, 0, 1},  {0, 1, 0, 3, 1},  {0, 3, 0, 0, 12}, {0, 4, 0, 0, 12}, {0, 2, 0, 0, 0},
        {0, 0, 0, 0, 0},  {1, 1, 0, 0, 11},
    };
    for (const Case& c : cases) {
        params.task = c.task;
        params.timestamps = c.timestamps;
        params.pnc = c.pnc;
        params.itn = c.itn;
        EXPECT_EQ(run(), c.expected) << c.task << " " << c.timestamps << " " << c.pnc << " " << c.itn;
    }
}

// Odd means out of the ordinary here, not uneven: asking for no timestamps fails for capabilities
// 1 and 5 but passes for 0, 2, 3 and 4.
TEST_F(Run, TimestampsNoneFailsOnlyForOddCapabilities) {
    params.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    const struct {
        int32_t capability;
        transcribe_status expected;
    } cases[] = {{0, 0}, {1, 12}, {2, 0}, {3, 0}, {4, 0}, {5, 12}};
    for (const auto& c : cases) {
        model->caps.timestamps = c.capability;
        EXPECT_EQ(run(), c.expected) << c.capability;
    }
    // The default request is not held against the capability, so even the meaningless 7 passes.
    params.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
    model->caps.timestamps = 7;
    EXPECT_EQ(run(), 0);
}

TEST_F(Run, LanguageAndTranslationRules) {
    // Without this, each case with task 1 would end with 11 before its languages were compared.
    model->caps.translate = true;
    struct Case {
        std::vector<std::string> languages, targets, pairs;
        int32_t task;
        const char* language;
        const char* target;
        transcribe_status expected;
    };
    // An empty list restricts nothing, so "xx" passes there. Names are compared exactly, so "ZH"
    // is not "zh". A pair has a direction: "en>de" allows en to de but not de to en. With no
    // source language given the pair cannot be checked, and the run goes ahead.
    const Case cases[] = {
        {{}, {}, {}, 0, "xx", nullptr, 0},
        {{"en", "zh"}, {}, {}, 0, "xx", nullptr, 10},
        {{"en", "zh"}, {}, {}, 0, "zh", nullptr, 0},
        {{"en", "zh"}, {}, {}, 0, "ZH", nullptr, 10},
        {{"en"}, {"de"}, {}, 1, "en", "fr", 10},
        {{"en"}, {"de"}, {}, 1, "en", "de", 0},
        {{"en", "de"}, {}, {"en>de"}, 1, "de", "en", 10},
        {{"en", "de"}, {}, {"en>de"}, 1, "en", "de", 0},
        {{"en", "de"}, {}, {"en>de"}, 1, nullptr, "en", 0},
        {{}, {"de"}, {}, 0, nullptr, "fr", 0},  // target is read only for translation
    };
    for (const Case& c : cases) {
        // All three lists are set for each case, empty ones included, so that no list stays from
        // the case before.
        model->set_languages(c.languages);
        model->set_translate_target_languages(c.targets);
        model->set_translation_pairs(c.pairs);
        params.task = c.task;
        params.language = c.language;
        params.target_language = c.target;
        EXPECT_EQ(run(), c.expected) << (c.language ? c.language : "-") << ">" << (c.target ? c.target : "-");
    }
}

TEST_F(Run, ExtensionChecks) {
    // A bare extension header of 8 + 4 + 4 = 16 bytes, laid out like the start of any family
    // extension.
    struct Ext {
        uint64_t struct_size;
        uint32_t tag;
        uint32_t reserved;
    };
    struct Case {
        uint64_t size;
        uint32_t tag;
        bool accepts;
        transcribe_status expected;
    };
    // Size 8 covers only the size field, not the tag, and gives 14. A full header is refused with
    // 1 when its tag is foreign or when the family does not accept extensions; only a known tag
    // and a willing family give 0.
    const Case cases[] = {
        {8, test_support::k_fake_ext_tag, true, 14},
        {16, TRANSCRIBE_TAG('N', 'O', 'P', 'E'), true, 1},
        {16, test_support::k_fake_ext_tag, false, 1},
        {16, test_support::k_fake_ext_tag, true, 0},
    };
    for (const Case& c : cases) {
        Ext ext{c.size, c.tag, 0};
        FakeFamily::control().accepts_ext = c.accepts;
        params.ext = &ext;
        EXPECT_EQ(run(), c.expected) << c.size;
    }
}

TEST_F(Run, FamilyValidationAndRunStatusesPassThrough) {
    // The family's validation comes before its run: its status reaches the caller as it is, and
    // the run counter stays at 0.
    FakeFamily::control().run_validate_status = 17;
    EXPECT_EQ(run(), 17);
    EXPECT_EQ(FakeFamily::control().runs, 0);
    FakeFamily::control().run_validate_status = 0;
    // With validation passing again, the run's own status comes back unchanged too.
    FakeFamily::control().run_status = 13;
    EXPECT_EQ(run(), 13);
    FakeFamily::control().run_status = 0;
    // An exception during the run is turned into a status and a log line, as it is for loading.
    FakeFamily::control().run_throw = "bad_alloc";
    EXPECT_EQ(run(), 7);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "transcribe_run: out of memory"));
}

TEST_F(Run, StreamingSessionRefusesRuns) {
    // A stream in progress refuses the run and keeps its state, so the caller can go on with it. A
    // finished one allows the run and goes back to idle.
    session->stream_state = transcribe::STREAM_STREAMING;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(session->stream_state, transcribe::STREAM_STREAMING);
    session->stream_state = transcribe::STREAM_FINALIZED;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(session->stream_state, transcribe::STREAM_IDLE);
}

TEST_F(Run, RunDropsStoredResultsAndResetsFlags) {
    session->results.push_back(session->capture_result(0));
    session->aborted = 1;
    session->truncated = 1;
    // The null samples make this call invalid. Arguments are checked before anything is cleared,
    // so a caller's mistake does not cost the earlier results.
    EXPECT_EQ(transcribe_run(session, nullptr, 10, &params), 1);
    EXPECT_EQ(session->results.size(), 1u);  // an invalid call keeps them
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(session->results.empty());
    // The flags describe the latest run only, so a run that completes must not keep the 1 set
    // above.
    EXPECT_EQ(session->aborted, 0);
    EXPECT_EQ(session->truncated, 0);
}

TEST_F(Run, AdvisoryWarnings) {
    // The model controls itn but not pnc, so of the two requests below only pnc = 2 (ON) draws a
    // warning, and the log holds exactly one line. The run still succeeds.
    model->caps.features = TRANSCRIBE_FEATURE_ITN;
    params.pnc = 2;
    params.itn = 1;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                        "transcribe_run: caller requested pnc=ON but model 'test_fake' (variant 'fake-default') "
                        "does not support pnc control; output will use the model's default behavior. Use "
                        "transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC) to pre-check."));
    EXPECT_EQ(log.lines().size(), 1u);

    log.clear();
    // Now itn is unsupported as well. Its value 1 (OFF) is still set from above and is warned
    // about, while pnc = 0 asks for nothing. The empty variant is printed as (unknown).
    model->caps.features = 0;
    model->variant.clear();
    params.pnc = 0;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                        "transcribe_run: caller requested itn=OFF but model 'test_fake' (variant '(unknown)') "
                        "does not support itn control; output will use the model's default behavior. Use "
                        "transcribe_model_supports(model, TRANSCRIBE_FEATURE_ITN) to pre-check."));
    EXPECT_EQ(transcribe_model_supports(model, TRANSCRIBE_FEATURE_ITN), 0);
    // More than one bit is set here, yet the answer is a plain 1 and not the masked bits.
    model->caps.features = 0x30;
    EXPECT_EQ(transcribe_model_supports(model, TRANSCRIBE_FEATURE_ITN), 1);
    EXPECT_EQ(transcribe_model_supports(nullptr, TRANSCRIBE_FEATURE_ITN), 0);
}

TEST_F(Run, ResultGetters) {
    // Before any run the getters give an empty text and zero counts, not null.
    EXPECT_STREQ(transcribe_full_text(session), "");
    EXPECT_EQ(transcribe_n_tokens(session), 0);
    params.language = "de";
    ASSERT_EQ(run(), 0);
    EXPECT_STREQ(transcribe_full_text(session), "hello");
    // The language asked for in params comes back as the detected one.
    EXPECT_STREQ(transcribe_detected_language(session), "de");
    EXPECT_EQ(transcribe_returned_timestamp_kind(session), 4);
    EXPECT_EQ(transcribe_n_segments(session), 1);
    EXPECT_EQ(transcribe_n_words(session), 1);
    EXPECT_EQ(transcribe_n_tokens(session), 2);

    transcribe_token token;
    transcribe_token_init(&token);
    // Index 1 is the second of the two tokens that make up "hello", hence the text "lo" and the
    // later times.
    ASSERT_EQ(transcribe_get_token(session, 1, &token), 0);
    EXPECT_EQ(token.struct_size, 48u);
    EXPECT_EQ(token.id, 6);
    EXPECT_FLOAT_EQ(token.p, 0.8f);
    EXPECT_EQ(token.t0_ms, 100);
    EXPECT_EQ(token.t1_ms, 200);
    EXPECT_STREQ(token.text, "lo");

    transcribe_word word;
    transcribe_word_init(&word);
    ASSERT_EQ(transcribe_get_word(session, 0, &word), 0);
    EXPECT_STREQ(word.text, "hello");
    EXPECT_EQ(word.n_tokens, 2);
    // Checks that the getter fills the padding field too, rather than leaving whatever the caller
    // had there.
    EXPECT_EQ(word.reserved, 0);

    transcribe_segment segment;
    transcribe_segment_init(&segment);
    ASSERT_EQ(transcribe_get_segment(session, 0, &segment), 0);
    EXPECT_STREQ(segment.text, "hello");
    EXPECT_EQ(segment.t1_ms, 200);

    // Index at the count, negative, or a null session: a cleared record and 0.
    for (int index : {1, -1, 1000}) {
        // Filled with junk so that the zeros found below must come from the getter. The size is
        // then put back, because the getter reads it before it writes anything.
        std::memset(&segment, 0x5A, sizeof(segment));
        segment.struct_size = 48;
        EXPECT_EQ(transcribe_get_segment(session, index, &segment), 0);
        EXPECT_EQ(segment.struct_size, 48u);
        EXPECT_EQ(segment.text, nullptr);
        EXPECT_EQ(segment.t0_ms, 0);
        EXPECT_EQ(segment.n_tokens, 0);
    }
    EXPECT_EQ(transcribe_get_segment(nullptr, 0, &segment), 0);
    EXPECT_EQ(segment.text, nullptr);
    // A missing record is an error, unlike a missing session: there is nowhere to write the
    // cleared answer.
    EXPECT_EQ(transcribe_get_segment(session, 0, nullptr), 1);
}

TEST_F(Run, GetterRecordSizes) {
    ASSERT_EQ(run(), 0);
    // 47 bytes: refused, untouched.
    transcribe_token token;
    // Each byte is 0x5A, so an untouched 32-bit id reads 0x5A5A5A5A. The getter must refuse on the
    // size alone, before it writes a byte.
    std::memset(&token, 0x5A, sizeof(token));
    token.struct_size = 47;
    EXPECT_EQ(transcribe_get_token(session, 0, &token), 14);
    EXPECT_EQ(token.id, 0x5A5A5A5A);
    EXPECT_EQ(token.struct_size, 47u);

    // A larger record from a newer caller: 48 bytes written, the rest untouched.
    unsigned char big[64];
    std::memset(big, 0x5A, sizeof(big));
    const uint64_t size = 64;
    // Only the size field is set, to all 64 bytes; it must still read 64 afterwards, not the 48
    // that the library knows.
    std::memcpy(big, &size, 8);
    EXPECT_EQ(transcribe_get_word(session, 0, reinterpret_cast<transcribe_word*>(big)), 0);
    uint64_t kept = 0;
    std::memcpy(&kept, big, 8);
    EXPECT_EQ(kept, 64u);
    // Bytes 48 to 63 lie beyond the library's own record and must keep their fill.
    for (int i = 48; i < 64; ++i) EXPECT_EQ(big[i], 0x5A) << i;
}

TEST_F(Run, Timings) {
    ASSERT_EQ(run(), 0);
    // Load time is kept in microseconds on the model and reported in milliseconds: 2500 / 1000 =
    // 2.5. The other three come from the fake run on the session.
    model->load_us = 2500;
    transcribe_timings timings;
    transcribe_timings_init(&timings);
    ASSERT_EQ(transcribe_get_timings(session, &timings), 0);
    EXPECT_FLOAT_EQ(timings.load_ms, 2.5f);
    EXPECT_FLOAT_EQ(timings.frontend_ms, 1.5f);
    EXPECT_FLOAT_EQ(timings.encode_ms, 2.5f);
    EXPECT_FLOAT_EQ(timings.decode_ms, 0.5f);
    // A null session is an error here, whereas the segment getter clears the record and returns 0.
    EXPECT_EQ(transcribe_get_timings(nullptr, &timings), 1);
    EXPECT_EQ(transcribe_get_timings(session, nullptr), 1);
    timings.struct_size = 23;
    EXPECT_EQ(transcribe_get_timings(session, &timings), 14);
}

// The C calls must look for a model, then for a family operation, before using them. All three
// calls give 2 instead of following a null pointer.
TEST(Session, NoModelOrNoRunIsNotImplemented) {
    transcribe_session session;  // no model
    std::vector<float> pcm(10, 0.0f);
    EXPECT_EQ(transcribe_run(&session, pcm.data(), 10, nullptr), 2);
    transcribe_model model;
    model.arch = &k_no_operations;
    session.model = &model;
    EXPECT_EQ(transcribe_run(&session, pcm.data(), 10, nullptr), 2);
    transcribe_session* out = nullptr;
    EXPECT_EQ(transcribe_session_init(&model, nullptr, &out), 2);
}

// Logging route.
TEST(Log, MessagesAreCutAt1023Bytes) {
    LogCapture log;
    // Far longer than the limit. Exactly one line must arrive: the rest is dropped, not sent as a
    // second message.
    const std::string long_text(3000, 'x');
    transcribe::log_msg(TRANSCRIBE_LOG_INFO, "%s", long_text.c_str());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second.size(), 1023u);
}

TEST(Log, DisabledDropsAndThrowingCallbackIsContained) {
    // With no callback set, messages vanish altogether; they do not fall back to stderr.
    transcribe_log_set(nullptr, nullptr);
    testing::internal::CaptureStderr();
    transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "dropped %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The exception must not leave log_msg, whose callers do not expect one. The formatted text is
    // saved to stderr with a note instead.
    transcribe_log_set([](transcribe_log_level, const char*, void*) { throw std::runtime_error("no"); }, nullptr);
    testing::internal::CaptureStderr();
    transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "hello %s", "there");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "transcribe: log callback threw; message dropped: hello there\n");
    transcribe_log_set(nullptr, nullptr);
}

TEST(Log, CallbackReceivesUserData) {
    // A lambda passed as a C function pointer cannot capture, so the results travel through
    // user_data into this record.
    struct Seen {
        int calls = 0;
        transcribe_log_level level = 0;
        std::string text;
    } seen;
    transcribe_log_set(
        [](transcribe_log_level level, const char* text, void* user_data) {
            auto* s = static_cast<Seen*>(user_data);
            ++s->calls;
            s->level = level;
            s->text = text;
        },
        &seen);
    transcribe::log_msg(TRANSCRIBE_LOG_WARN, "n=%d", 5);
    // Unset before the test ends, because the route holds the address of `seen`, which lives on
    // this stack frame.
    transcribe_log_set(nullptr, nullptr);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.level, TRANSCRIBE_LOG_WARN);
    EXPECT_EQ(seen.text, "n=5");
}

TEST(Log, GgmlLevelTable) {
    // Indexed by the tensor library's level. Its numbering differs from ours: its 1 (debug)
    // becomes 4, and its 2, 3 and 4 (info, warning, error) become 1, 2 and 3.
    const transcribe_log_level expected[] = {0, 4, 1, 2, 3, 5};
    for (int level = 0; level <= 5; ++level) EXPECT_EQ(transcribe::map_ggml_log_level(level), expected[level]);
    // Levels outside the table, on either side, are treated as information.
    EXPECT_EQ(transcribe::map_ggml_log_level(6), TRANSCRIBE_LOG_INFO);
    EXPECT_EQ(transcribe::map_ggml_log_level(-1), TRANSCRIBE_LOG_INFO);
}

TEST(Log, TensorLibraryMessagesFollowTheRoute) {
    LogCapture log;  // installs the bridge too
    const std::string path = test_support::temp_path("bad.gguf");
    // A valid magic and version with nothing after them. That gets past the magic check and makes
    // the GGUF reader fail on the missing counts.
    test_support::write_bytes(path, {'G', 'G', 'U', 'F', 3, 0, 0, 0});
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), 4);
    // Guards against a loop that checks nothing: with no matching line, the test fails at its end.
    bool from_ggml = false;
    for (const auto& line : log.lines()) {
        if (line.second.find("gguf") != std::string::npos) {
            from_ggml = true;
            EXPECT_EQ(line.first, TRANSCRIBE_LOG_ERROR);
            // The tensor library ends its messages with a line feed, while a line in our log
            // carries none. back() is valid here because the line has just matched and so is not
            // empty.
            EXPECT_NE(line.second.back(), '\n');
        }
    }
    EXPECT_TRUE(from_ggml);
}

}  // namespace
