#include "llm/config/catalogue.h"

#include <gtest/gtest.h>

#include <string>

#include "support/source_file.h"

namespace {

using llm::config::AuthType;
using llm::config::ProviderMeta;

std::string golden_catalogue() {
    std::string golden = test_support::read_source_file("tests/src/llm/config/provider_catalogue.json");
    // The cloud base is a build setting.
    const std::string marker = "{cloudApiBase}";
    golden.replace(golden.find(marker), marker.size(), llm::config::default_cloud_api_base());
    return golden;
}

TEST(ProviderCatalogue, IsWrittenAsTheGoldenFile) {
    EXPECT_EQ(json::to_pretty(llm::config::get_provider_meta_list()) + "\n", golden_catalogue());
}

TEST(ProviderCatalogue, HoldsFifteenFixedRows) {
    const auto rows = llm::config::get_provider_meta_list();
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows.front().id, "tiloma");
    EXPECT_EQ(rows.back().id, "custom");
    EXPECT_EQ(rows, llm::config::get_provider_meta_list());  // equal, independent lists

    int popular = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(rows[i].popular, i < 11);
        popular += rows[i].popular;
        EXPECT_EQ(rows[i].auth_type == AuthType::None, rows[i].id == "ollama");
        EXPECT_EQ(rows[i].auth_type == AuthType::XApiKey, rows[i].id == "claude");
        const bool plain = rows[i].id == "ollama" || rows[i].id == "custom";
        if (!plain) {
            EXPECT_TRUE(rows[i].base_url.starts_with("https://")) << rows[i].base_url;
        }
    }
    EXPECT_EQ(popular, 11);
    EXPECT_EQ(rows[0].base_url, std::string(llm::config::default_cloud_api_base()) + "/v1/llm");
    // The vendor's OpenAI-compatible interface; "/v1beta" alone serves neither chat nor an OpenAI model list.
    EXPECT_TRUE(rows[4].base_url.ends_with("/v1beta/openai"));
}

TEST(ProviderCatalogue, TheCloudBaseIsAnHttpsHostWithoutPath) {
    const std::string base(llm::config::default_cloud_api_base());
    ASSERT_TRUE(base.starts_with("https://"));
    EXPECT_EQ(base.find('/', 8), std::string::npos);
}

TEST(ProviderCatalogue, FindsRowsByExactId) {
    struct Case {
        const char* id;
        const char* label;  // null: no row
    };
    const Case cases[] = {{"ollama", "Ollama"}, {"Ollama", nullptr}, {"custom", "Custom"}, {"", nullptr},
                          {"doubao", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto row = llm::config::find_provider_meta(c.id);
        ASSERT_EQ(row.has_value(), c.label != nullptr);
        if (row) {
            EXPECT_EQ(row->label, c.label);
        }
    }
}

}  // namespace
