// A temporary data home for the cloud-feature files: XDG_DATA_HOME points
// into the test's folder, and the settings and memory store start as at
// process start (and are forgotten again at the end); header only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "cloud_settings/settings.h"
#include "memory/store.h"
#include "platform/app_data_dir.h"
#include "support/gguf_writer.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"
#include "utils/file.h"

namespace test_support {

class CloudHome {
public:
    CloudHome()
        : home_(std::filesystem::path(temp_dir()) / "data"), data_home_("XDG_DATA_HOME", home_.c_str()) {
        std::filesystem::remove_all(home_);
        forget();
    }
    ~CloudHome() { forget(); }
    CloudHome(const CloudHome&) = delete;
    CloudHome& operator=(const CloudHome&) = delete;

    // The shell's per-application folder below the data home.
    std::filesystem::path folder() const { return home_ / platform::kAppIdentifier; }
    std::filesystem::path file(std::string_view name) const { return folder() / name; }

    // The setup step, with events into sink.
    void init() { commands::tiloma_settings::init({sink, platform::app_data_dir}); }

    void put(std::string_view name, std::string_view text) const {
        std::filesystem::create_directories(folder());
        (void)utils::write_file(file(name), text);
    }
    std::string read(std::string_view name) const {
        auto text = utils::read_file(file(name));
        return text ? *text : "<" + text.error() + ">";
    }
    // The files of the folder whose name begins with prefix.
    std::vector<std::filesystem::path> files_starting(std::string_view prefix) const {
        std::vector<std::filesystem::path> found;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder(), ignored)) {
            if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
        }
        return found;
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

private:
    static void forget() {
        commands::tiloma_settings::detail::reset();
        commands::tiloma_memory::detail::reset();
    }

    std::filesystem::path home_;
    ScopedEnv data_home_;
};

}  // namespace test_support
