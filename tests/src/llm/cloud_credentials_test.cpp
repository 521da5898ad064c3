#include "llm/cloud_credentials.h"

#include <gtest/gtest.h>

#include "llm/config/catalogue.h"
#include "support/scoped_env.h"

namespace {

using llm::CloudCredentials;

TEST(CloudCredentialsSlot, IsSetOnceAndKeepsTheFirstSupplier) {
    llm::CloudCredentialsSlot slot;
    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_TRUE(slot.set([] { return std::optional<CloudCredentials>(CloudCredentials{"first", "t"}); }));
    EXPECT_FALSE(slot.set([] { return std::optional<CloudCredentials>(CloudCredentials{"second", {}}); }));
    ASSERT_NE(slot.get(), nullptr);
    const auto supplied = (*slot.get())();
    ASSERT_TRUE(supplied.has_value());
    EXPECT_EQ(supplied->base_url, "first");
    EXPECT_EQ(supplied->token, "t");
}

TEST(EnvironmentCloudCredentials, TakesTheBaseFromTheEnvironmentOrTheBuiltInOne) {
    const std::string built_in = std::string(llm::config::default_cloud_api_base()) + "/v1/llm";
    struct Case {
        const char* variable;  // null: unset
        std::string base_url;
    };
    const Case cases[] = {
        {nullptr, built_in},
        {"", built_in},
        {" \t ", built_in},
        {"  https://cloud.example/// ", "https://cloud.example/v1/llm"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/llm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        test_support::ScopedEnv env("TILOMA_API_BASE", c.variable);
        const auto supplied = llm::environment_cloud_credentials();
        ASSERT_TRUE(supplied.has_value());
        EXPECT_EQ(supplied->base_url, c.base_url);
        EXPECT_EQ(supplied->token, std::nullopt);
    }
}

}  // namespace
