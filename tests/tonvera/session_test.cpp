/*
 * Drives sessions and streams against the fake engine family and checks both sides: what the
 * caller gets back, and what the engine received according to the fake's control block. Runs and
 * streams of one model share a single stream slot, which is taken when a stream opens and freed by
 * finalize, reset or destruction. While it is taken, runs and further streams on that model are
 * refused. Injected statuses stay set until overwritten, so tests that go on after a failure put
 * them back to 0.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "support/fake_family.h"
#include "support/log_capture.h"
#include "tonvera/model.h"

namespace {

using test_support::FakeFamily;
using tonvera::error::Kind;
using tonvera::model::LoadOptions;
using tonvera::model::Model;
using tonvera::session::RunOptions;
using tonvera::session::Session;
using tonvera::session::Stream;
using tonvera::session::StreamOptions;

// Gives each test a freshly loaded model with one open session. Members are destroyed in reverse
// order, so the session and the model go before the fake family they rely on.
class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = Model::load_with(tonvera_test::fake_model_file("m.gguf"), LoadOptions{});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may
        // dereference model and session unchecked.
        ASSERT_TRUE(loaded.ok()) << loaded.error().display();
        model.emplace(loaded.value());
        session.emplace(new_session());
    }
    Session new_session() {
        auto made = model->session();
        // ASSERT_TRUE returns without a value and cannot be used in a function that returns one.
        // After a failed expectation, value() throws because the result holds the error.
        EXPECT_TRUE(made.ok());
        return std::move(made).value();
    }
    Stream open_stream(Session& on) {
        auto stream = on.stream({}, {});
        // The streamed message is evaluated only on failure, which matters because error() is
        // valid only then.
        EXPECT_TRUE(stream.ok()) << stream.error().display();
        return std::move(stream).value();
    }

    FakeFamily family;
    test_support::LogCapture quiet;
    std::optional<Model> model;
    std::optional<Session> session;
    // Amounts to 100 ms of audio: three feeds of this buffer are reported as 300 ms received.
    std::vector<float> samples = std::vector<float>(1600, 0.0f);
};

TEST_F(Binding, RunMaterialisesTheWholeResult) {
    auto transcript = session->run(samples, {});
    ASSERT_TRUE(transcript.ok()) << transcript.error().display();
    EXPECT_EQ(transcript->text, "hello");
    EXPECT_EQ(transcript->language, "en");
    EXPECT_EQ(transcript->timestamp_kind, 4);
    // The size checks are fatal because the lines after them index into the vectors.
    ASSERT_EQ(transcript->segments.size(), 1u);
    const auto& segment = transcript->segments[0];
    EXPECT_EQ(segment.text, "hello");
    EXPECT_EQ(segment.t1_ms, 200);
    EXPECT_EQ(segment.n_words, 1);
    EXPECT_EQ(segment.n_tokens, 2);
    ASSERT_EQ(transcript->words.size(), 1u);
    EXPECT_EQ(transcript->words[0].text, "hello");
    EXPECT_EQ(transcript->words[0].n_tokens, 2);
    ASSERT_EQ(transcript->tokens.size(), 2u);
    // Token 1 is the second half of "hello" and covers the second half of its 200 ms.
    EXPECT_EQ(transcript->tokens[1].text, "lo");
    EXPECT_EQ(transcript->tokens[1].id, 6);
    EXPECT_FLOAT_EQ(transcript->tokens[1].p, 0.8f);
    EXPECT_EQ(transcript->tokens[1].t0_ms, 100);
    EXPECT_EQ(transcript->tokens[1].t1_ms, 200);
    EXPECT_FLOAT_EQ(transcript->timings.frontend_ms, 1.5f);
    EXPECT_FLOAT_EQ(transcript->timings.encode_ms, 2.5f);
    EXPECT_FLOAT_EQ(transcript->timings.decode_ms, 0.5f);
    EXPECT_EQ(FakeFamily::control().last_n_samples, 1600);
}

TEST_F(Binding, RunOptionsReachTheEngine) {
    RunOptions options;
    options.language = "de";
    options.timestamps = 2;
    options.pnc = 2;
    // The enum is translated on the way: Off reaches the engine as 1, as checked below.
    options.itn = tonvera::types::Itn::Off;
    options.keep_specials = true;
    options.draft_tokens = 3;
    auto transcript = session->run(samples, options);
    ASSERT_TRUE(transcript.ok()) << transcript.error().display();
    EXPECT_EQ(transcript->language, "de");  // the fake echoes the requested language
    // Refers to the fake's record of the parameters, so the checks see what crossed the engine
    // boundary and not the caller's options.
    const transcribe_run_params& seen = FakeFamily::control().last_params;
    EXPECT_EQ(seen.task, 0);
    EXPECT_EQ(seen.timestamps, 2);
    EXPECT_EQ(seen.pnc, 2);
    EXPECT_EQ(seen.itn, 1);
    EXPECT_EQ(seen.keep_specials, 1);
    EXPECT_EQ(seen.draft_tokens, 3);
    // Options left unset arrive as null pointers, not as empty strings or records.
    EXPECT_EQ(seen.target_language, nullptr);
    EXPECT_EQ(seen.ext, nullptr);
}

TEST_F(Binding, EveryEngineStatusOfARunIsMapped) {
    struct Case {
        int32_t status;
        Kind kind;
        const char* display;
    };
    // The text is built from the kind's prefix, the context "run", the engine's own wording and
    // the number. Several statuses share a kind, such as 1 and 9, and then only the wording and
    // number tell them apart. Status 19 has no mapping, so it becomes Other, which adds no prefix.
    const Case cases[] = {
        {1, Kind::InvalidArgument, "invalid argument: run: invalid argument (status 1)"},
        {2, Kind::NotImplemented, "not implemented by this model: run: not implemented (status 2)"},
        {3, Kind::FileNotFound, "model file not found: run: file not found (status 3)"},
        {4, Kind::LoadFailed, "model load failed: run: gguf load error (status 4)"},
        {5, Kind::LoadFailed, "model load failed: run: unsupported architecture (status 5)"},
        {6, Kind::LoadFailed, "model load failed: run: unsupported variant (status 6)"},
        {7, Kind::OutOfMemory, "out of memory: run: out of memory (status 7)"},
        {8, Kind::BackendError, "backend error: run: backend error (status 8)"},
        {9, Kind::InvalidArgument, "invalid argument: run: sample rate mismatch (status 9)"},
        {10, Kind::Unsupported, "unsupported request: run: unsupported language (status 10)"},
        {11, Kind::Unsupported, "unsupported request: run: unsupported task (status 11)"},
        {12, Kind::Unsupported, "unsupported request: run: unsupported timestamp granularity (status 12)"},
        {13, Kind::Aborted, "operation aborted: run: aborted by callback (status 13)"},
        {14, Kind::AbiMismatch,
         "ABI struct-size mismatch: run: caller-owned struct missing or has bad struct_size (status 14)"},
        {15, Kind::Unsupported,
         "unsupported request: run: model does not support runtime PNC control (reserved; not currently "
         "returned) (status 15)"},
        {16, Kind::Unsupported,
         "unsupported request: run: model does not support runtime ITN control (reserved; not currently "
         "returned) (status 16)"},
        {17, Kind::InputTooLong, "input too long: run: input audio too long for model context (status 17)"},
        {18, Kind::Truncated,
         "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap "
         "before end-of-stream (status 18)"},
        {19, Kind::Other, "run: unknown status (status 19)"},
    };
    for (const Case& c : cases) {
        FakeFamily::control().run_status = c.status;
        auto transcript = session->run(samples, {});
        ASSERT_FALSE(transcript.ok()) << c.status;
        EXPECT_EQ(transcript.error().kind(), c.kind) << c.status;
        EXPECT_EQ(transcript.error().display(), c.display);
        // Only an aborted or truncated run hands back what the engine produced.
        const bool partial = c.status == 13 || c.status == 18;
        // Fatal because the next step dereferences the partial transcript. It also checks the
        // reverse, that every other status carries none.
        ASSERT_EQ(transcript.error().partial().has_value(), partial) << c.status;
        if (partial) {
            EXPECT_EQ(transcript.error().partial()->text, "hello");
        }
    }
}

TEST_F(Binding, NulInALanguageIsRefusedBeforeTheEngine) {
    RunOptions options;
    // The explicit length 3 keeps the "n" behind the NUL, which sits at index 1.
    options.target_language = std::string("e\0n", 3);
    auto transcript = session->run(samples, options);
    ASSERT_FALSE(transcript.ok());
    EXPECT_EQ(transcript.error().kind(), Kind::InteriorNul);
    EXPECT_EQ(transcript.error().nul_position(), 1u);
    // A count of 0 proves that the refusal came before the fake's run was reached.
    EXPECT_EQ(FakeFamily::control().runs, 0);
}

TEST_F(Binding, ARunExtensionIsPassedToTheEngine) {
    // The fake family accepts only its own tag, so the engine refuses the
    // whisper record it was handed.
    RunOptions options;
    options.extension = tonvera::family::Whisper{};
    auto transcript = session->run(samples, options);
    ASSERT_FALSE(transcript.ok());
    EXPECT_EQ(transcript.error().display(), "invalid argument: run: invalid argument (status 1)");
    // The engine checks the record before it starts the family's run, so the counter stays at 0.
    EXPECT_EQ(FakeFamily::control().runs, 0);
}

// A read-only mapping that stands for a huge sample buffer nobody reads.
class HugeBuffer {
public:
    explicit HugeBuffer(size_t n_floats) : bytes_(n_floats * sizeof(float)) {
        // For 2^31 floats this maps 8 GiB of address space. MAP_NORESERVE asks for no swap to be
        // set aside, and untouched pages take no memory, so the test stays cheap as long as
        // nothing reads the samples.
        memory_ = mmap(nullptr, bytes_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~HugeBuffer() {
        // mmap reports failure as MAP_FAILED, which is not null, so a null check would not do
        // here.
        if (memory_ != MAP_FAILED) munmap(memory_, bytes_);
    }
    bool ok() const { return memory_ != MAP_FAILED; }
    // The caller keeps n within the size given to the constructor; the mapping is reused for spans
    // of different lengths.
    std::span<const float> span(size_t n) const { return {static_cast<const float*>(memory_), n}; }

private:
    size_t bytes_;
    void* memory_;
};

TEST_F(Binding, SampleCountMustFitTheEnginesSignedCount) {
    const size_t limit = static_cast<size_t>(INT32_MAX);
    // One float more than the limit, so that the same buffer serves both the refused and the
    // longest accepted length.
    HugeBuffer buffer(limit + 1);
    ASSERT_TRUE(buffer.ok());

    // 2147483647 + 1 = 2147483648 no longer fits a signed 32-bit count and must be refused, not
    // wrapped to a negative number.
    auto too_long = session->run(buffer.span(limit + 1), {});
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().display(), "invalid argument: length 2147483648 exceeds i32::MAX");
    EXPECT_EQ(FakeFamily::control().runs, 0);

    // Exactly INT32_MAX is still accepted, so the limit is inclusive.
    auto longest = session->run(buffer.span(limit), {});
    ASSERT_TRUE(longest.ok()) << longest.error().display();
    EXPECT_EQ(FakeFamily::control().last_n_samples, INT32_MAX);

    // Opened only after the runs, because an open stream would make them fail as busy. The same
    // length limit applies to feed.
    Stream stream = open_stream(*session);
    auto fed = stream.feed(buffer.span(limit + 1));
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error().display(), "invalid argument: length 2147483648 exceeds i32::MAX");
}

TEST_F(Binding, OneStreamPerModel) {
    // A second session on the same model shows that the slot belongs to the model, not to the
    // session.
    Session other = new_session();
    Stream stream = open_stream(*session);
    EXPECT_TRUE(model->stream_active());
    EXPECT_TRUE(stream.holds_slot());

    // The session that owns the stream is refused just like the other one, and run() has its own
    // message that tells the caller how to get on.
    for (Session* on : {&*session, &other}) {
        auto second = on->stream({}, {});
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().kind(), Kind::ModelBusy);
        EXPECT_EQ(second.error().display(), "model busy: a stream is already active on this model");
        auto run = on->run(samples, {});
        ASSERT_FALSE(run.ok());
        EXPECT_EQ(run.error().display(),
                  "model busy: a stream is active on this model; finish or drop it before run()");
    }
    EXPECT_EQ(FakeFamily::control().runs, 0);
}

TEST_F(Binding, FinalizeFreesTheSlotEvenWhenItFails) {
    // Goes through a successful and a failing finalize; the slot must be free after both, or one
    // engine error would block the model.
    for (const int32_t status : {0, 8}) {
        FakeFamily::control().stream_finalize_status = status;
        Stream stream = open_stream(*session);
        auto final_update = stream.finalize();
        EXPECT_EQ(final_update.ok(), status == 0);
        if (status != 0) {
            EXPECT_EQ(final_update.error().display(), "backend error: stream finalize: backend error (status 8)");
        }
        // Checked while the stream object still exists, so it is finalize and not the destructor
        // that gives the slot back.
        EXPECT_FALSE(stream.holds_slot());
        EXPECT_FALSE(model->stream_active());
        EXPECT_TRUE(session->run(samples, {}).ok());
    }
}

TEST_F(Binding, DropAndResetFreeTheSlot) {
    {
        Stream stream = open_stream(*session);
        // Read after opening, so that only the explicit reset is counted.
        const int resets = FakeFamily::control().resets;
        stream.reset();
        EXPECT_EQ(FakeFamily::control().resets, resets + 1);
        EXPECT_FALSE(model->stream_active());
        // A reset stream no longer owns the slot: another stream may take it.
        Stream next = open_stream(*session);
        EXPECT_TRUE(model->stream_active());
    }
    // Leaving the block destroys a stream that was already reset and one that still held the slot;
    // the model must end up free.
    EXPECT_FALSE(model->stream_active());
    {
        Stream stream = open_stream(*session);
        // Moving hands the slot over. The source must report that it holds none, so that its
        // destructor does not free a slot that is now owned by the target.
        Stream moved = std::move(stream);
        EXPECT_TRUE(moved.holds_slot());
        EXPECT_FALSE(stream.holds_slot());
    }
    EXPECT_FALSE(model->stream_active());
    EXPECT_TRUE(session->run(samples, {}).ok());
}

TEST_F(Binding, DroppingAFinalisedStreamResetsTheSessionOnceMore) {
    // Read before the first stream opens, so the total of 3 covers both streams from opening to
    // destruction, including the explicit reset of the second.
    const int resets = FakeFamily::control().resets;
    {
        Stream stream = open_stream(*session);
        ASSERT_TRUE(stream.finalize().ok());
        // Another stream may start while the finalised one still exists.
        Session other = new_session();
        // Opening succeeds only because finalize has already released the slot that the first
        // stream held.
        Stream next = open_stream(other);
        EXPECT_TRUE(model->stream_active());
        next.reset();
    }
    EXPECT_EQ(FakeFamily::control().resets, resets + 3);
    EXPECT_FALSE(model->stream_active());
}

TEST_F(Binding, AFailedBeginLeavesTheSlotFree) {
    // Makes the engine refuse the start after the binding has accepted the request; a slot taken
    // for the attempt must not stay taken.
    FakeFamily::control().stream_begin_status = 2;
    auto stream = session->stream({}, {});
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().display(), "not implemented by this model: stream begin: not implemented (status 2)");
    EXPECT_FALSE(model->stream_active());

    // Back to success, so the next refusals come from the options themselves and not from the
    // injected status.
    FakeFamily::control().stream_begin_status = 0;
    StreamOptions refused;
    refused.extension = tonvera::family::Parakeet{};  // not the fake family's tag
    auto with_ext = session->stream({}, refused);
    ASSERT_FALSE(with_ext.ok());
    EXPECT_EQ(with_ext.error().display(), "invalid argument: stream begin: invalid argument (status 1)");
    StreamOptions bad_policy;
    bad_policy.text_policy = 3;
    EXPECT_EQ(session->stream({}, bad_policy).error().kind(), Kind::InvalidArgument);
    // Covers both rejected option sets; the run below confirms that the session is still usable
    // too.
    EXPECT_FALSE(model->stream_active());
    EXPECT_TRUE(session->run(samples, {}).ok());
}

TEST_F(Binding, StreamFeedTextAndFinalize) {
    // Each feed yields the next hypothesis, while the final text differs from all of them, so a
    // finalized result can be told from a fed one.
    FakeFamily::control().hypotheses = {"the cat", "the car", "the cart"};
    FakeFamily::control().final_text = "the cart sat";
    RunOptions run;
    run.language = "fr";
    auto opened = session->stream(run, {});
    ASSERT_TRUE(opened.ok());
    Stream stream = std::move(opened).value();
    // The run options given to stream() must reach the engine when the stream begins, not at the
    // first feed.
    EXPECT_EQ(FakeFamily::control().begin_language, "fr");
    EXPECT_EQ(stream.text().text, "");

    tonvera::streaming::StreamUpdate update;
    for (int i = 0; i < 3; ++i) {
        auto fed = stream.feed(samples);
        ASSERT_TRUE(fed.ok()) << fed.error().display();
        // Overwritten on each pass, so the checks below see only the third update.
        update = fed.value();
    }
    EXPECT_TRUE(update.changed);
    EXPECT_FALSE(update.is_final);
    // The revision rises by one per feed here, and 3 feeds of 100 ms make 300 ms.
    EXPECT_EQ(update.revision, 3);
    EXPECT_EQ(update.received_ms, 300);
    EXPECT_EQ(update.committed_changed, 1);
    const tonvera::streaming::StreamText text = stream.text();
    EXPECT_EQ(text.text, "the cart");
    // "the ca" is what all three hypotheses have in common. "the car" is shared only by the last
    // two, so its "r" stays tentative together with the "t".
    EXPECT_EQ(text.committed, "the ca");
    EXPECT_EQ(text.tentative, "rt");
    EXPECT_EQ(text.display(), "the cart");

    auto final_update = stream.finalize();
    ASSERT_TRUE(final_update.ok());
    EXPECT_TRUE(final_update->is_final);
    // Finalize replaces the text with the final one and commits all of it, leaving nothing
    // tentative.
    EXPECT_EQ(stream.text().committed, "the cart sat");
    EXPECT_EQ(stream.text().tentative, "");

    // After finalize the stream is over for the engine too.
    auto late = stream.feed(samples);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().display(), "invalid argument: stream feed: invalid argument (status 1)");
}

TEST_F(Binding, FeedFailure) {
    Stream stream = open_stream(*session);
    // Set after the stream is open, so only the feed fails.
    FakeFamily::control().stream_feed_status = 7;
    auto fed = stream.feed(samples);
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error().display(), "out of memory: stream feed: out of memory (status 7)");
    // Unlike a failed finalize, a failed feed does not end the stream, and it keeps the slot.
    EXPECT_TRUE(model->stream_active());
}

TEST_F(Binding, AStreamKeepsItsEngineSessionAlive) {
    // Held in an optional so that the stream can be ended before the final counts are read.
    std::optional<Stream> stream(open_stream(*session));
    session.reset();
    model.reset();
    // The caller's session and model handles are gone, so the stream itself must hold the engine
    // session; feeding it below shows that it still works.
    EXPECT_EQ(FakeFamily::sessions_alive(), 1);
    EXPECT_TRUE(stream->feed(samples).ok());
    // The stream was the last holder, so ending it releases the engine session and then the model.
    stream.reset();
    EXPECT_EQ(FakeFamily::sessions_alive(), 0);
    EXPECT_EQ(FakeFamily::models_alive(), 0);
}

}  // namespace
