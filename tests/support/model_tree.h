// A temporary HOME with the models folder, the shipped models folder and
// config.json, and small model files to put into them; header only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"

namespace test_support {

class ModelTreeTest : public ::testing::Test {
protected:
    using path = std::filesystem::path;

    // A GGUF file whose head names `architecture` (none: no such key).
    static path gguf(const path& file, const std::optional<std::string>& architecture = std::nullopt) {
        std::filesystem::create_directories(file.parent_path());
        GgufWriter writer;
        writer.set_string("general.name", "test");
        if (architecture) writer.set_string("general.architecture", *architecture);
        EXPECT_TRUE(writer.write(file.string())) << file;
        return file;
    }

    // A file whose head cannot be read: the probe guesses from its name.
    static path junk(const path& file, const std::string& bytes = "not a model") {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

    static path folder(const path& dir) {
        std::filesystem::create_directories(dir);
        return dir;
    }

    // A current config.json naming the custom model folders.
    void write_settings(const std::vector<std::string>& custom_dirs) {
        std::string dirs;
        for (const std::string& dir : custom_dirs) dirs += (dirs.empty() ? "\"" : ", \"") + dir + "\"";
        junk(user_data_ / "config.json", R"({"configVersion": 3, "optimizePromptSceneAdded": true, "scenes": [], )"
                                         R"("customAsrModelDirs": [)" + dirs + "]}");
    }

    path home_ = path(temp_dir()) / "home";
    ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv env_home_{"HOME", home_.c_str()};
    path user_data_ = home_ / ".config" / "tiloma" / "User Data";
    path models_ = user_data_ / "models";
    path bundled_ = home_ / ".config" / "tiloma" / "Application" / "resources" / "models";
    path custom_ = home_ / "custom";
};

}  // namespace test_support
