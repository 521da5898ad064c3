/*
 * Drives the streaming calls of the C API against a scripted fake family and checks how each new
 * hypothesis is split into committed text, which stays, and tentative text, which may still
 * change. A test queues hypotheses, calls begin, feeds audio and finalizes, reading the session
 * and the update record after each step. That order matters, because feed and finalize are refused
 * unless a stream is open. The fake family is steered through one shared control object, which
 * also injects failures and exceptions. The later tests skip the API and call the text policy and
 * its helpers directly on hand-filled sessions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "core/stream_policy.h"
#include "support/fake_family.h"
#include "support/log_capture.h"
#include "transcribe.h"

namespace {

using test_support::FakeFamily;
using test_support::LogCapture;

// Opens a new fake model and session for each test with the parameter records at their defaults,
// so a test sets just the fields it is about. The helpers pass the fixture's own records, so
// `update` holds the outcome of the latest feed or finalize made through them.
class Stream : public ::testing::Test {
protected:
    void SetUp() override {
        model = test_support::make_fake_model();
        ASSERT_EQ(transcribe_session_init(model, nullptr, &session), 0);
        transcribe_run_params_init(&run_params);
        transcribe_stream_params_init(&stream_params);
        transcribe_stream_update_init(&update);
    }
    void TearDown() override {
        // The session goes first because it works on the model, which must still exist while the
        // session is torn down.
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
    transcribe_status begin() { return transcribe_stream_begin(session, &run_params, &stream_params); }
    transcribe_status feed() {
        return transcribe_stream_feed(session, pcm.data(), static_cast<int>(pcm.size()), &update);
    }
    transcribe_status finalize() { return transcribe_stream_finalize(session, &update); }
    std::string committed() const { return session->committed; }
    std::string tentative() const { return session->tentative; }
    // Replaces the list only. The position in it is a separate field, next_hypothesis, which a
    // test sets itself when it needs a certain entry next.
    void script(std::vector<std::string> hypotheses) { FakeFamily::control().hypotheses = std::move(hypotheses); }

    // As members, the fake family and the log capture exist before SetUp makes the model and are
    // destroyed after TearDown, so both cover the whole life of the session.
    FakeFamily family;
    LogCapture log;
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    transcribe_run_params run_params;
    transcribe_stream_params stream_params;
    transcribe_stream_update update;
    // The samples are silence, since the text comes from the script, but their number counts: 1600
    // of them add 100 ms to received_ms.
    std::vector<float> pcm = std::vector<float>(1600, 0.0f);
};

// With default parameters nothing is committed until three hypotheses are in, although the first
// two already share "the ca". The third brings agreement: the common prefix of all three, "the
// ca", is committed and the rest of the newest text, "rt", stays tentative.
TEST_F(Stream, AgreementOfThreeHypotheses) {
    script({"the cat", "the car", "the cart"});
    ASSERT_EQ(begin(), 0);
    struct Step {
        const char* committed;
        const char* tentative;
        int32_t revision;
    };
    const Step steps[] = {{"", "the cat", 1}, {"", "the car", 2}, {"the ca", "rt", 3}};
    for (const Step& step : steps) {
        ASSERT_EQ(feed(), 0);
        EXPECT_EQ(committed(), step.committed);
        EXPECT_EQ(tentative(), step.tentative);
        EXPECT_EQ(update.changed, 1);
        EXPECT_EQ(update.revision, step.revision);
        // Each feed here changes the text, so the revision doubles as the feed count: 100, 200 and
        // 300 ms.
        EXPECT_EQ(update.received_ms, 100 * step.revision);
    }
    // The third feed moves both halves: committed grows from empty to "the ca" while tentative
    // goes from "the car" to "rt".
    EXPECT_EQ(update.committed_changed, 1);
    EXPECT_EQ(update.tentative_changed, 1);

    transcribe_stream_text text;
    transcribe_stream_text_init(&text);
    ASSERT_EQ(transcribe_stream_get_text(session, &text), 0);
    // Each view is a pointer with a length, so the strings are built from both and don't lean on a
    // terminator.
    EXPECT_EQ(std::string(text.text, text.text_len), "the cart");
    EXPECT_EQ(std::string(text.committed, text.committed_len), "the ca");
    EXPECT_EQ(std::string(text.tentative, text.tentative_len), "rt");
    EXPECT_EQ(text.stable_bytes, 6u);

    ASSERT_EQ(finalize(), 0);
    EXPECT_EQ(committed(), "the cart");
    EXPECT_EQ(tentative(), "");
    EXPECT_EQ(update.is_final, 1);
    EXPECT_EQ(session->stream_state, transcribe::STREAM_FINALIZED);
}

// The two texts share four bytes, "caf" and the lead byte 0xC3. Committing all four would split
// the accented letter, so the commit is cut back to three and the tentative text starts with the
// whole letter.
TEST_F(Stream, SplitCharacterIsNeverCommittedHalfway) {
    stream_params.agree_window = 2;
    script({"caf\xc3\xa9 au", "caf\xc3\xa8 au"});  // differ in the second byte of the accented letter
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(feed(), 0);
    ASSERT_EQ(feed(), 0);
    EXPECT_EQ(committed(), "caf");
    EXPECT_EQ(tentative(), "\xc3\xa8 au");
}

// With a window of one, each hypothesis agrees with itself and is committed at once. Committed
// text is never taken back, so a later hypothesis that departs from it can't change it.
TEST_F(Stream, WindowOneCommitsUntilTheFamilyRewrites) {
    stream_params.agree_window = 1;
    script({"hello", "hello world", "hello there my friend"});
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(feed(), 0);
    EXPECT_EQ(committed(), "hello");
    ASSERT_EQ(feed(), 0);
    EXPECT_EQ(committed(), "hello world");
    EXPECT_EQ(tentative(), "");
    ASSERT_EQ(feed(), 0);
    EXPECT_EQ(committed(), "hello world");
    // Tentative is the new text from the committed length on. "hello world" has 11 bytes, and so
    // has "hello there", which leaves " my friend".
    EXPECT_EQ(tentative(), " my friend");
    EXPECT_EQ(update.committed_changed, 0);

    // Finalize on a text that no longer begins with C keeps C.
    ASSERT_EQ(finalize(), 0);
    EXPECT_EQ(committed(), "hello world");
    // stable_bytes counts bytes of the result text, here 21, and so can be larger than the
    // committed string, which has 11.
    EXPECT_EQ(session->stable_bytes, std::string("hello there my friend").size());
    EXPECT_EQ(tentative(), "");
}

// The policy overrides both sources of a commit: a window of one, which would otherwise commit
// every text at once, and the two stable tokens the fake family declares per feed. Finalize still
// commits the whole text.
TEST_F(Stream, NoStablePolicyKeepsEverythingTentative) {
    stream_params.text_policy = TRANSCRIBE_TEXT_POLICY_NO_STABLE;
    stream_params.agree_window = 1;
    FakeFamily::control().stable_tokens_per_feed = 2;
    script({"one", "one two"});
    ASSERT_EQ(begin(), 0);
    for (const char* expected : {"one", "one two"}) {
        ASSERT_EQ(feed(), 0);
        EXPECT_EQ(committed(), "");
        EXPECT_EQ(tentative(), expected);
        EXPECT_EQ(update.committed_ms, 0);
        EXPECT_EQ(session->stable_tokens, 0);
    }
    ASSERT_EQ(finalize(), 0);
    EXPECT_EQ(committed(), "one two");
    EXPECT_EQ(tentative(), "");
    EXPECT_EQ(update.committed_changed, 1);
}

TEST_F(Stream, QuietFeedKeepsTheRevision) {
    script({"same"});
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(feed(), 0);
    EXPECT_EQ(update.revision, 1);
    ASSERT_EQ(feed(), 0);  // no new hypothesis
    EXPECT_EQ(update.changed, 0);
    EXPECT_EQ(update.revision, 1);

    // The family can move the revision by itself. The text is still "same", yet the feed reports a
    // change and the revision goes from 1 to 2.
    FakeFamily::control().feed_bumps_revision = true;
    ASSERT_EQ(feed(), 0);
    EXPECT_EQ(update.changed, 1);
    EXPECT_EQ(update.revision, 2);

    // A visible change on a feed whose family already moved the revision moves it once.
    script({"same", "other"});
    // The flag is still set, so this feed has two reasons to move the revision, and the result is
    // 3, not 4.
    FakeFamily::control().next_hypothesis = 1;
    ASSERT_EQ(feed(), 0);
    EXPECT_EQ(update.revision, 3);
}

TEST_F(Stream, ShortUpdateRecordsGetOnlyTheirFields) {
    script({"a b"});
    ASSERT_EQ(begin(), 0);
    transcribe_stream_update small;
    // The fill pattern shows which bytes the library wrote: a field that still reads 0x5A was left
    // alone.
    std::memset(&small, 0x5A, sizeof(small));
    // A 40-byte record ends just before committed_changed. At 41 bytes that one-byte field is
    // included and tentative_changed is still outside; 39 is below the accepted minimum.
    small.struct_size = 40;
    ASSERT_EQ(transcribe_stream_feed(session, pcm.data(), 10, &small), 0);
    EXPECT_EQ(small.changed, 1);
    EXPECT_EQ(small.committed_changed, 0x5A);
    EXPECT_EQ(small.tentative_changed, 0x5A);
    small.struct_size = 41;
    ASSERT_EQ(transcribe_stream_feed(session, pcm.data(), 10, &small), 0);
    EXPECT_EQ(small.committed_changed, 0);
    EXPECT_EQ(small.tentative_changed, 0x5A);
    small.struct_size = 39;
    EXPECT_EQ(transcribe_stream_feed(session, pcm.data(), 10, &small), 14);
    EXPECT_EQ(transcribe_stream_finalize(session, &small), 14);
    EXPECT_EQ(transcribe_stream_feed(session, pcm.data(), 10, nullptr), 0);
}

TEST_F(Stream, BeginChecks) {
    struct Ext {
        uint64_t struct_size;
        uint32_t tag;
        uint32_t reserved;
    };
    // Static, so that the captureless lambdas in the table can take their addresses.
    static Ext short_ext{8, test_support::k_fake_stream_ext_tag, 0};
    static Ext wrong_tag{16, TRANSCRIBE_TAG('P', 'K', 'S', 'T'), 0};
    static Ext run_tag{16, test_support::k_fake_ext_tag, 0};
    static Ext good_ext{16, test_support::k_fake_stream_ext_tag, 0};
    struct Case {
        const char* what;
        std::function<void(transcribe_run_params&, transcribe_stream_params&, transcribe_model&)> change;
        transcribe_status expected;
    };
    // Each entry changes one thing from a valid start, and the limits are tested from both sides,
    // such as window 32 accepted and 33 refused. The translate case turns the model's capability
    // on, so its refusal comes from streaming and not from the model.
    const Case cases[] = {
        {"defaults", [](auto&, auto&, auto&) {}, 0},
        {"run 48 bytes", [](auto& r, auto&, auto&) { r.struct_size = 48; }, 14},
        {"stream 8 bytes", [](auto&, auto& s, auto&) { s.struct_size = 8; }, 14},
        {"policy 3", [](auto&, auto& s, auto&) { s.text_policy = 3; }, 1},
        {"policy -1", [](auto&, auto& s, auto&) { s.text_policy = -1; }, 1},
        {"window 33", [](auto&, auto& s, auto&) { s.agree_window = 33; }, 1},
        {"window 32", [](auto&, auto& s, auto&) { s.agree_window = 32; }, 0},
        {"16 bytes ignore the rest",
         [](auto&, auto& s, auto&) {
             // A size of 16 ends before the policy and the window, so their out-of-range values
             // are not looked at and begin succeeds.
             s.struct_size = 16;
             s.text_policy = 77;
             s.agree_window = 99;
         },
         0},
        {"not streaming", [](auto&, auto&, auto& m) { m.caps.streaming = false; }, 2},
        {"translate", [](auto& r, auto&, auto& m) { r.task = 1; m.caps.translate = true; }, 11},
        {"bad task", [](auto& r, auto&, auto&) { r.task = 2; }, 1},
        {"language", [](auto& r, auto&, auto& m) { m.set_languages({"en"}); r.language = "fr"; }, 10},
        {"ext short", [](auto&, auto& s, auto&) { s.ext = &short_ext; }, 14},
        {"ext wrong tag", [](auto&, auto& s, auto&) { s.ext = &wrong_tag; }, 1},
        {"run tag in stream slot", [](auto&, auto& s, auto&) { s.ext = &run_tag; }, 1},
        {"ext accepted", [](auto&, auto& s, auto&) { s.ext = &good_ext; }, 0},
        {"family validation",
         [](auto&, auto&, auto&) { FakeFamily::control().stream_validate_status = 6; }, 6},
    };
    for (const Case& c : cases) {
        // An accepted case leaves the stream open, and a second begin would be refused, so each
        // case starts from a reset with the fake control, the model and both records restored.
        transcribe_stream_reset(session);
        FakeFamily::control() = test_support::FakeControl{};
        model->caps.streaming = true;
        model->caps.translate = false;
        model->set_languages({});
        transcribe_run_params_init(&run_params);
        transcribe_stream_params_init(&stream_params);
        c.change(run_params, stream_params, *model);
        EXPECT_EQ(begin(), c.expected) << c.what;
        // A refused argument leaves the session idle, unlike a failure inside the family's own
        // begin, which leaves it failed.
        EXPECT_EQ(session->stream_state, c.expected == 0 ? transcribe::STREAM_STREAMING : transcribe::STREAM_IDLE)
            << c.what;
    }
    EXPECT_EQ(transcribe_stream_begin(nullptr, nullptr, nullptr), 1);
    // A second begin while streaming is refused and the stream goes on.
    transcribe_stream_reset(session);
    FakeFamily::control() = test_support::FakeControl{};
    ASSERT_EQ(transcribe_stream_begin(session, nullptr, nullptr), 0);
    EXPECT_EQ(transcribe_stream_begin(session, nullptr, nullptr), 1);
    EXPECT_EQ(session->stream_state, transcribe::STREAM_STREAMING);
}

// The caller's language string need not outlive begin, because the family sees a copy owned by the
// session.
TEST_F(Stream, FamilyGetsAPrivateCopyOfTheRunParams) {
    std::string language = "de";
    run_params.language = language.c_str();
    run_params.keep_specials = 1;
    struct Ext {
        uint64_t struct_size;
        uint32_t tag;
        uint32_t reserved;
    } ext{16, test_support::k_fake_stream_ext_tag, 0};
    stream_params.ext = &ext;
    ASSERT_EQ(begin(), 0);
    const transcribe_run_params& seen = FakeFamily::control().begin_params;
    // Both sides are plain char pointers, so this compares addresses: the family must be given the
    // session's own string. The next check covers the text itself.
    EXPECT_EQ(seen.language, session->stream_language.c_str());
    EXPECT_EQ(FakeFamily::control().begin_language, "de");
    // An unset language stays null for the family, even though the session stores it as an empty
    // string.
    EXPECT_EQ(seen.target_language, nullptr);
    // The stream extension is not passed on in the extension slot of the run parameters.
    EXPECT_EQ(seen.ext, nullptr);
    EXPECT_EQ(seen.keep_specials, 1);
    EXPECT_EQ(session->stream_target_language, "");
}

TEST_F(Stream, StateTransitions) {
    // Idle: feed and finalize refused.
    EXPECT_EQ(feed(), 1);
    EXPECT_EQ(finalize(), 1);
    EXPECT_EQ(session->stream_state, transcribe::STREAM_IDLE);

    // A run in the middle of a stream is refused; after finalize it runs and leaves idle.
    script({"x"});
    ASSERT_EQ(begin(), 0);
    EXPECT_EQ(transcribe_run(session, pcm.data(), 10, nullptr), 1);
    ASSERT_EQ(feed(), 0);
    ASSERT_EQ(finalize(), 0);
    EXPECT_EQ(feed(), 1);
    EXPECT_STREQ(transcribe_full_text(session), "x");  // still readable
    EXPECT_EQ(transcribe_run(session, pcm.data(), 10, nullptr), 0);
    EXPECT_EQ(session->stream_state, transcribe::STREAM_IDLE);

    // Family feed failure: failed until reset or a new begin.
    ASSERT_EQ(begin(), 0);
    FakeFamily::control().stream_feed_status = 8;
    EXPECT_EQ(feed(), 8);
    EXPECT_EQ(session->stream_state, transcribe::STREAM_FAILED);
    // Removing the cause is not enough: the failed state itself refuses feed and finalize.
    FakeFamily::control().stream_feed_status = 0;
    EXPECT_EQ(feed(), 1);
    EXPECT_EQ(finalize(), 1);
    transcribe_stream_reset(session);
    EXPECT_EQ(session->stream_state, transcribe::STREAM_IDLE);
    ASSERT_EQ(begin(), 0);

    // Family finalize failure still marks the update final.
    FakeFamily::control().stream_finalize_status = 4;
    EXPECT_EQ(finalize(), 4);
    EXPECT_EQ(update.is_final, 1);
    EXPECT_EQ(session->stream_state, transcribe::STREAM_FAILED);
    ASSERT_EQ(begin(), 0);  // begin from failed

    // Family begin failure.
    transcribe_stream_reset(session);
    FakeFamily::control().stream_begin_status = 9;
    EXPECT_EQ(begin(), 9);
    EXPECT_EQ(session->stream_state, transcribe::STREAM_FAILED);
}

// An exception from the family ends inside the API and becomes a status: 8 for a runtime error, 7
// for a failed allocation. The second begin also shows that a failed stream can be begun again
// without a reset.
TEST_F(Stream, ThrowingBeginLeavesTheStreamFailed) {
    FakeFamily::control().stream_begin_throw = "runtime";
    EXPECT_EQ(begin(), 8);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "transcribe_stream_begin: caught backend exception: boom"));
    EXPECT_EQ(session->stream_state, transcribe::STREAM_FAILED);
    EXPECT_EQ(feed(), 1);
    FakeFamily::control().stream_begin_throw = "bad_alloc";
    EXPECT_EQ(begin(), 7);
    EXPECT_EQ(session->stream_state, transcribe::STREAM_FAILED);
}

// A throwing family reset is logged as a warning and ends the call before the session is cleared,
// so the stream stays open. A later reset that doesn't throw does the full work.
TEST_F(Stream, ResetThatThrowsIsContained) {
    script({"kept"});
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(feed(), 0);
    FakeFamily::control().stream_reset_throw = "runtime";
    transcribe_stream_reset(session);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "transcribe_stream_reset: caught backend exception during teardown: boom"));
    EXPECT_EQ(session->stream_state, transcribe::STREAM_STREAMING);  // returned at once
    FakeFamily::control().stream_reset_throw = "unknown";
    transcribe_stream_reset(session);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "transcribe_stream_reset: caught unknown backend exception during teardown"));
    FakeFamily::control().stream_reset_throw = "";
    // Set by hand to show that a completed reset also clears the abort flag, along with the state
    // and the result.
    session->aborted = 1;
    transcribe_stream_reset(session);
    EXPECT_EQ(session->stream_state, transcribe::STREAM_IDLE);
    EXPECT_EQ(session->aborted, 0);
    EXPECT_EQ(session->has_result, 0);
    transcribe_stream_reset(nullptr);
}

TEST_F(Stream, GetTextViews) {
    transcribe_stream_text text;
    transcribe_stream_text_init(&text);
    // A null session is answered with success and empty views whose pointers are not null, so a
    // caller can build strings from them without a check.
    ASSERT_EQ(transcribe_stream_get_text(nullptr, &text), 0);
    ASSERT_NE(text.text, nullptr);
    ASSERT_NE(text.committed, nullptr);
    ASSERT_NE(text.tentative, nullptr);
    EXPECT_EQ(text.text_len + text.committed_len + text.tentative_len + text.stable_bytes, 0u);
    EXPECT_EQ(transcribe_stream_get_text(session, nullptr), 1);
    text.struct_size = 63;
    EXPECT_EQ(transcribe_stream_get_text(session, &text), 14);
    // stable_bytes never exceeds the text.
    text.struct_size = 64;
    // The fields are filled directly to reach a state with 10 stable bytes over a 2-byte text; the
    // view reports 2.
    session->has_result = 1;
    session->text = "ab";
    session->stable_bytes = 10;
    ASSERT_EQ(transcribe_stream_get_text(session, &text), 0);
    EXPECT_EQ(text.stable_bytes, 2u);
}

// The family-count method, on sessions of a family that declares stable counts.
class FamilyCount : public ::testing::Test {
protected:
    void SetUp() override { model.arch = transcribe::find_arch("parakeet"); session.model = &model; }
    // Fills in a result as a family would, but leaves the stable counts to the test, since they
    // are what decides the commit.
    void hypothesis(const std::string& text, std::vector<std::string> token_texts) {
        session.text = text;
        session.tokens.clear();
        for (std::string& t : token_texts) {
            transcribe_session::TokenEntry e;
            e.text = std::move(t);
            session.tokens.push_back(e);
        }
        session.has_result = 1;
    }
    transcribe_model model;
    transcribe_session session;
};

TEST_F(FamilyCount, StableTokens) {
    // The first K token texts are joined and matched against the result text, and only the part
    // both share can be committed. For "hello word" the joined tokens give "hello world", so
    // "hello wor" is committed.
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
        int32_t stable_tokens;
        const char* committed;
    };
    const Case cases[] = {
        {"hello world", {" hello", " world"}, 1, "hello"},        // leading space dropped
        {" hello world", {" hello", " world"}, 1, " hello"},
        {"hello world", {"hello", " world"}, 2, "hello world"},
        {"hello world", {"hello", " world"}, 5, "hello world"},   // K beyond the tokens
        {"hello word", {"hello", " world"}, 2, "hello wor"},       // common prefix
        {"hello", {}, 1, ""},
        {"x\xc3\xa9", {"x\xc3\xa8"}, 1, "x"},                    // prefix cut to a boundary
        {"hello", {"hello"}, 0, ""},
    };
    for (const Case& c : cases) {
        // Committed text otherwise persists, so without this a case would start with the previous
        // one's commit.
        session.clear_result();
        hypothesis(c.text, c.tokens);
        session.stable_tokens = c.stable_tokens;
        transcribe::apply_stream_text_policy(session, false);
        EXPECT_EQ(session.committed, c.committed) << c.text << " K=" << c.stable_tokens;
        // The two parts join up to the full text again, as tentative starts where committed ends.
        EXPECT_EQ(session.tentative, std::string(c.text).substr(session.committed.size())) << c.text;
    }
}

// Word and segment counts work as all or nothing: one stable word of two commits nothing, two of
// two commit the whole text. The word and segment entries are default-made, so the text can't come
// from them.
TEST_F(FamilyCount, StableWordsAndSegments) {
    hypothesis("all final", {"all", " final"});
    session.words.resize(2);
    session.stable_words = 1;
    transcribe::apply_stream_text_policy(session, false);
    EXPECT_EQ(session.committed, "");
    session.stable_words = 2;
    transcribe::apply_stream_text_policy(session, false);
    EXPECT_EQ(session.committed, "all final");

    session.clear_result();
    hypothesis("seg", {"seg"});
    session.segments.resize(1);
    session.stable_segments = 1;
    transcribe::apply_stream_text_policy(session, false);
    EXPECT_EQ(session.committed, "seg");
}

TEST(StablePrefixMethod, Table) {
    // Method 2 is the family count, which is why the FamilyCount fixture uses this family. A null
    // name is accepted and gives 0.
    EXPECT_EQ(transcribe::stable_prefix_method("parakeet"), 2);
    EXPECT_EQ(transcribe::stable_prefix_method("moonshine_streaming"), 1);
    EXPECT_EQ(transcribe::stable_prefix_method("voxtral_realtime"), 0);
    EXPECT_EQ(transcribe::stable_prefix_method(nullptr), 0);
}

TEST(BoundaryCut, Table) {
    const std::string text = "a\xc3\xa9z";  // a é z
    struct Case {
        size_t k, expected;
    };
    // Offset 2 falls between the two bytes of the accented letter and moves back to 1. Offset 9 is
    // past the end and comes back unchanged, so the function sets no upper limit.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 4}, {9, 9}};
    for (const Case& c : cases) EXPECT_EQ(transcribe::cut_to_boundary(text, c.k), c.expected) << c.k;
    // With continuation bytes only, the search backwards stops at 0.
    EXPECT_EQ(transcribe::cut_to_boundary("\xa9\xa9", 1), 0u);
}

}  // namespace
