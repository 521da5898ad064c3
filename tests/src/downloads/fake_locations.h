// Model resolution for download tests: speech models go to <models>/<id>.gguf,
// language models to <llm>/<id>.gguf.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "downloads/download.h"

namespace test_support {

// Short waits for loopback tests: no retry pause to speak of.
inline utils::downloader::DownloadSettings quick_download_settings() {
    return {.connect_timeout = std::chrono::milliseconds(2000),
            .read_timeout = std::chrono::milliseconds(1000),
            .retry_delay = std::chrono::milliseconds(1),
            .extract_limits = {}};
}

// Answers come from the public fields, which a test fills before the call and inspects afterwards.
// The disk is never consulted: a model is present when its id is in the set.
class FakeLocations : public utils::downloader::ModelLocations {
public:
    FakeLocations(std::filesystem::path models, std::filesystem::path llm)
        : models_dir(std::move(models)), llm_dir(std::move(llm)) {}

    bool is_llm_model(std::string_view id) override { return llm_ids.contains(std::string(id)); }
    bool check_model_available_with_cache(std::string_view id, std::string_view backend) override {
        // The backend does not influence the answer. It is recorded in call order so a test can
        // check which ones were asked for.
        availability_backends.emplace_back(backend);
        return present.contains(std::string(id));
    }
    utils::Result<std::filesystem::path> get_model_path_from_preset(std::string_view id) override {
        // Setting path_error makes every speech model lookup fail with that text; language model
        // paths below are unaffected.
        if (path_error) return utils::fail(*path_error);
        return models_dir / (std::string(id) + ".gguf");
    }
    utils::Result<std::filesystem::path> get_llm_model_path(std::string_view id) override {
        return llm_dir / (std::string(id) + ".gguf");
    }
    bool invalidate_asr_models_cache() override {
        // A poisoned cache fails before the counter, so invalidations counts successful calls
        // only.
        if (cache_poisoned) return false;
        ++invalidations;
        return true;
    }
    std::optional<std::uint64_t> expected_size(std::string_view id, std::string_view) override {
        const auto found = sizes.find(std::string(id));
        // An id without an entry has no known size, which is distinct from an entry of 0. The
        // backend is ignored.
        if (found == sizes.end()) return std::nullopt;
        return found->second;
    }

    std::filesystem::path models_dir;
    std::filesystem::path llm_dir;
    std::set<std::string> llm_ids;
    std::set<std::string> present;
    std::map<std::string, std::uint64_t> sizes;
    std::optional<std::string> path_error;
    bool cache_poisoned = false;
    int invalidations = 0;
    std::vector<std::string> availability_backends;
};

}  // namespace test_support
