/*
 * Checks how model presence and paths are answered from the folders on disk and from a shared
 * cache, which takes precedence while it is valid.
 */
#include "models/model_locations.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/model_tree.h"
#include "support/poison.h"

namespace {

class ModelLocationsTest : public test_support::ModelTreeTest {
protected:
    // The test and the locations object share this cache, so the test can fill, inspect or poison
    // it directly.
    std::shared_ptr<locks::Mutex<config::AsrModelsCache>> cache =
        std::make_shared<locks::Mutex<config::AsrModelsCache>>();
    utils::downloader::CachedModelLocations locations{cache};
};

TEST_F(ModelLocationsTest, PresenceFromTheFoldersOrTheValidCache) {
    gguf(models_ / "found-Q8_0.gguf");
    EXPECT_TRUE(locations.check_model_available_with_cache("found", "tonvera"));
    EXPECT_TRUE(locations.check_model_available_with_cache("found-Q8_0", "tonvera"));
    // A name with a quantisation asks for exactly that one, while the bare name accepts any.
    EXPECT_FALSE(locations.check_model_available_with_cache("found-F16", "tonvera"));
    // A valid cache answers instead of the disk.
    (**cache->lock()).update({});
    // The cache is valid but empty, so the answer is no although the file is still there.
    EXPECT_FALSE(locations.check_model_available_with_cache("found", "tonvera"));
    ASSERT_TRUE(locations.invalidate_asr_models_cache());
    EXPECT_FALSE((**cache->lock()).is_valid());
    EXPECT_TRUE(locations.check_model_available_with_cache("found", "tonvera"));
}

TEST_F(ModelLocationsTest, Paths) {
    const auto speech = locations.get_model_path_from_preset("found-Q8_0");
    ASSERT_TRUE(speech.ok()) << speech.error();
    EXPECT_EQ(*speech, models_ / "found-Q8_0.gguf");
    const auto llm = locations.get_llm_model_path("qwen");
    ASSERT_TRUE(llm.ok()) << llm.error();
    EXPECT_EQ(*llm, user_data_ / "llm_models" / "qwen.gguf");
    // A name that would lead out of the models folder is an error.
    EXPECT_FALSE(locations.get_model_path_from_preset("../up").ok());
}

TEST_F(ModelLocationsTest, PoisonedCacheIsNotInvalidated) {
    (**cache->lock()).update({});
    test_support::poison(*cache);
    // The poisoned lock gives no access to the cache, so invalidating reports false. The presence
    // check below cannot use the cache either and must look at the disk.
    EXPECT_FALSE(locations.invalidate_asr_models_cache());
    // Presence still answers, from a scan.
    gguf(models_ / "found-Q8_0.gguf");
    EXPECT_TRUE(locations.check_model_available_with_cache("found", "tonvera"));
}

}  // namespace
