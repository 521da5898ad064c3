// A signed-out start against a fake cloud server: the cloud data folder
// and settings of CloudHome, TILOMA_API_BASE on the fake server, config.json
// in a temporary folder, and the session caches as at process start (and
// forgotten again at the end); header only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "cloud/session.h"
#include "services/app_services.h"
#include "support/cloud_home.h"
#include "support/fake_cloud.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"

namespace test_support {

class CloudAccountTest : public ::testing::Test {
protected:
    CloudAccountTest() {
        std::filesystem::remove_all(config_home_);
        commands::tiloma_cloud::detail::reset();
        home.init();
    }
    ~CloudAccountTest() override {
        commands::tiloma_cloud::detail::reset();
        commands::tiloma_cloud::set_client_settings({});
    }

    // A stored session of a token the server knows.
    std::string sign_in(const std::string& email = "a@example.com", const std::string& user_id = "u-1") {
        const std::string token = cloud.add_account(email, user_id);
        EXPECT_TRUE(commands::tiloma_cloud::store_session(commands::tiloma_cloud::Session{token, email, user_id}).ok());
        return token;
    }

    std::filesystem::path config_file() const { return config_home_ / "tiloma" / "User Data" / "config.json"; }

    // Each event sent so far as "<name> <payload>".
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& event : events.events()) names.push_back(event.name + " " + event.payload);
        return names;
    }

    // The global language-model choice in memory.
    config::GlobalLlmConfig& choice() { return (**services.settings->lock()).global_model_config.llm; }

    CloudHome home;
    FakeCloud cloud;
    config::AppServices services;
    // Where the commands send their events: the settings' handle's sink, as
    // in the program.
    RecordingSink& events = *home.sink;

private:
    std::filesystem::path config_home_ = std::filesystem::path(temp_dir()) / "config";
    ScopedEnv api_base_{"TILOMA_API_BASE", cloud.base().c_str()};
    ScopedEnv config_env_{"XDG_CONFIG_HOME", config_home_.c_str()};
};

}  // namespace test_support
