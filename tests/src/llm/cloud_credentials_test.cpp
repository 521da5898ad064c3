#include "llm/cloud_credentials.h"

#include <gtest/gtest.h>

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

}  // namespace
