// The tiloma program finds its resources beside itself, whichever folder it
// is started from (here the temporary home's root, not the source tree).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

#include "program_fixture.h"
#include "support/loopback_client.h"

namespace {

using ResourceProgramTest = test_support::ProgramTest;

TEST_F(ResourceProgramTest, LoadsTheVoiceDetectorModelFromAnyWorkingFolder) {
    const char* source = std::getenv("TILOMA_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "TILOMA_SOURCE_DIR is set by CTest";
    // ONNX Runtime keeps a few bytes to the end of the process.
    extra_environment_ = {"LSAN_OPTIONS=suppressions=" + std::string(source) + "/tests/lsan.supp"};
    start({"--bridge-port", "0"});
    auto info = wait_bridge_file();
    ASSERT_TRUE(info);
    test_support::BridgeClient client(info->port, info->token);
    const auto answer = client.invoke("preinit_audio_capture");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, "null");
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 0) << output("stderr");
}

}  // namespace
