/*
 * Pins the exact texts users see for engine statuses and for the binding's own errors. A display
 * is the kind's prefix, then the context if given, then the engine's message with its status
 * number.
 */
#include <gtest/gtest.h>

#include "tonvera/error.h"

namespace {

using tonvera::error::Error;
using tonvera::error::Kind;

TEST(ErrorDisplay, MessageWithoutContext) {
    const Error error = tonvera::error::error_for_status(8, "");
    EXPECT_EQ(error.kind(), Kind::BackendError);
    EXPECT_EQ(error.message(), "backend error (status 8)");
    // The phrase appears twice because the prefix and the engine's message happen to read alike;
    // an empty context adds no stray colon.
    EXPECT_EQ(error.display(), "backend error: backend error (status 8)");
}

TEST(ErrorDisplay, UnknownStatusIsOtherWithTheMessageAlone) {
    // One status past the known ones, a negative and a large one. Other has no prefix, so the
    // display begins with the context.
    for (const int32_t status : {19, -1, 1000}) {
        const Error error = tonvera::error::error_for_status(status, "run");
        EXPECT_EQ(error.kind(), Kind::Other);
        EXPECT_EQ(error.display(), "run: unknown status (status " + std::to_string(status) + ")");
    }
}

TEST(ErrorDisplay, BindingVariants) {
    struct Case {
        Error error;
        const char* display;
    };
    const Case cases[] = {
        {Error::interior_nul(7), "string contains an interior NUL byte: 7"},
        {Error(Kind::ModelBusy, "a stream is already active on this model"),
         "model busy: a stream is already active on this model"},
        {Error(Kind::VersionMismatch, "x"), "native library version mismatch: x"},
        {Error::with_partial(Kind::Aborted, "m", std::nullopt), "operation aborted: m"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
    // The position is kept as a number too, not just in the text.
    EXPECT_EQ(cases[0].error.nul_position(), 7u);
}

TEST(ErrorCheck, ZeroIsNothing) {
    EXPECT_TRUE(tonvera::error::check(0, "x").ok());
    const tonvera::Result<void> failed = tonvera::error::check(3, "load m.gguf");
    ASSERT_FALSE(failed.ok());
    // All three parts in order: prefix, context "load m.gguf", message.
    EXPECT_EQ(failed.error().display(), "model file not found: load m.gguf: file not found (status 3)");
}

}  // namespace
