/*
 * Runs the commands that load, unload and switch ASR models on a shared model manager, with
 * FakeModels in place of real model files and loading. ModelCommandContext carries the services,
 * an event sink and a callback that receives the capabilities probed during a load. A model that
 * cannot be loaded gives an ordinary response with success false, while a poisoned lock or,
 * outside a switch, a missing manager gives an error result. A switch unloads the old model before
 * it loads the new one, and that order decides what stays loaded and whether a failure event is
 * sent.
 */
#include "commands/model_load.h"

#include <gtest/gtest.h>

#include "json/codec.h"
#include "support/fake_models.h"
#include "support/poison.h"
#include "support/recording_sink.h"

namespace {

using namespace commands::model;
using test_support::FakeModels;

class ModelCommands : public ::testing::Test {
protected:
    // One preset "m" with two files gives the loadable ids "m-Q8_0" and "m-Q4_0". "m-F16" has no
    // file and serves as the unknown model in the tests.
    void SetUp() override {
        models.scanned = {FakeModels::preset("m", {{"Q8_0", models.file("m-Q8_0.gguf")},
                                                   {"Q4_0", models.file("m-Q4_0.gguf")}})};
        test_support::set_global_model(services, "m", "Q8_0");
        model_manager::install_model_manager(services, models.options());
    }

    // Dereferences the result unchecked, so it may be used only while the manager is installed and
    // its lock is not poisoned.
    bool loaded(const std::string& id) { return *is_model_loaded(context, id); }

    void poison_manager_lock() { test_support::poison(*services.model_manager); }

    // Empties the slot behind the lock but leaves the lock itself usable, which is a different
    // failure from a poisoned lock.
    void drop_manager() { (*services.model_manager->lock())->reset(); }

    FakeModels models;
    config::AppServices services;
    test_support::RecordingSink sink;
    std::vector<std::string> handed_over;
    // The callback notes each id it gets and adds " languages" when the probe found a language
    // list, so the tests can compare plain strings.
    ModelCommandContext context{services, &sink,
                                [this](std::string_view id, const backends::gguf_capabilities::GgufCapabilities& c) {
                                    handed_over.push_back(std::string(id) + (c.languages ? " languages" : ""));
                                }};
};

TEST_F(ModelCommands, LoadTable) {
    struct Case {
        const char* id;
        const char* response;
    };
    // The rows share one manager and build on each other: the second finds the first row's model
    // already loaded, and the third adds a model without removing it.
    const Case cases[] = {
        {"m-Q8_0", R"({"success":true,"model_id":"m-Q8_0","error":null})"},
        {"m-Q8_0", R"({"success":true,"model_id":"m-Q8_0","error":null})"},  // loaded once
        {"m-Q4_0", R"({"success":true,"model_id":"m-Q4_0","error":null})"},  // beside the first
        {"m-F16", R"({"success":false,"model_id":"m-F16","error":"Model not found: m-F16"})"},
    };
    for (const Case& c : cases) {
        auto response = load_model_by_id(context, c.id);
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(json::to_compact(*response), c.response);
    }
    // Three successful answers but two real loads, because the repeated "m-Q8_0" was served from
    // the manager.
    EXPECT_EQ(models.loads->load(), 2);
    EXPECT_TRUE(loaded("m-Q8_0"));
    EXPECT_TRUE(loaded("m-Q4_0"));
    EXPECT_FALSE(loaded("m"));  // the base id is another key
    // The callback also ran for the repeated load, but not for the failed "m-F16".
    EXPECT_EQ(handed_over, (std::vector<std::string>{"m-Q8_0 languages", "m-Q8_0 languages", "m-Q4_0 languages"}));
    // A plain load reports its failure in the response alone; the event belongs to switching.
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(ModelCommands, ProbedCapabilitiesReachTheModelListCache) {
    {
        // The block gives the cache lock back before the load, which has to write to the same
        // cache.
        auto cache = services.asr_models_cache->lock();
        (*cache)->update({presets::ModelPreset::asr_preset({.id = "m-Q8_0", .name = "m"})});
    }
    // With no callback given, the probed capabilities go into the model list cache of the
    // services.
    ModelCommandContext to_cache{services, &sink};
    ASSERT_TRUE(load_model_by_id(to_cache, "m-Q8_0")->success);
    auto cache = services.asr_models_cache->lock();
    const presets::ModelPreset& entry = (*cache)->models.at(0);
    EXPECT_EQ(entry.languages, (std::vector<std::string>{"zh", "en"}));
    EXPECT_EQ(entry.supports_streaming, false);
    EXPECT_FALSE(entry.supports_translation);
    // Editing an entry does not invalidate the cache, so the next list request needs no new scan.
    EXPECT_TRUE((*cache)->is_valid());
}

TEST_F(ModelCommands, LoadArgumentsReadTheMemoryFlagOnly) {
    for (const char* text : {R"({"modelId":"a"})", R"({"modelId":"a","skipMemoryCheck":true})",
                             R"({"modelId":"a","skipMemoryCheck":false})"}) {
        auto args = json::from_value<LoadModelArgs>(*json::parse(text));
        ASSERT_TRUE(args.ok()) << text;
        EXPECT_EQ(args->model_id, "a");
    }
    // The flag may be absent, true or false, but its type is still checked: the number 1 is
    // refused, not read as true.
    EXPECT_FALSE(json::from_value<LoadModelArgs>(*json::parse(R"({"modelId":"a","skipMemoryCheck":1})")).ok());
    auto switched = json::from_value<SwitchAsrModelArgs>(*json::parse(R"({"newModelId":"n"})"));
    ASSERT_TRUE(switched.ok());
    EXPECT_FALSE(switched->old_model_id);
}

TEST_F(ModelCommands, UnloadTable) {
    ASSERT_TRUE(load_model_by_id(context, "m-Q8_0").ok());
    struct Case {
        const char* id;
        const char* response;
    };
    // Order matters, as all rows use the same manager. The base id "m" is not a key and unloads
    // nothing, so the second row still finds "m-Q8_0", and the third finds it gone. Unloading
    // something that is not loaded is a false answer, not an error.
    const Case cases[] = {
        {"m", R"({"success":false,"model_id":"m"})"},
        {"m-Q8_0", R"({"success":true,"model_id":"m-Q8_0"})"},
        {"m-Q8_0", R"({"success":false,"model_id":"m-Q8_0"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::to_compact(*unload_model(context, c.id)), c.response);
}

TEST_F(ModelCommands, SwitchTable) {
    struct Case {
        std::optional<std::string> old_id;
        const char* new_id;
        std::vector<std::string> loaded_before;
        const char* response;
        std::vector<std::string> loaded_after;
    };
    // An absent and an empty old id both unload nothing, so the earlier model stays beside the new
    // one, yet the response repeats them as null and "". An old id that is not loaded does not
    // stop the switch. Switching a model to itself leaves it loaded.
    const Case cases[] = {
        {"m-Q8_0", "m-Q4_0", {"m-Q8_0"}, R"({"success":true,"old_model_id":"m-Q8_0","new_model_id":"m-Q4_0","error":null})",
         {"m-Q4_0"}},
        {"m-Q8_0", "m-Q8_0", {"m-Q8_0"}, R"({"success":true,"old_model_id":"m-Q8_0","new_model_id":"m-Q8_0","error":null})",
         {"m-Q8_0"}},
        {std::nullopt, "m-Q4_0", {"m-Q8_0"}, R"({"success":true,"old_model_id":null,"new_model_id":"m-Q4_0","error":null})",
         {"m-Q8_0", "m-Q4_0"}},
        {"", "m-Q4_0", {"m-Q8_0"}, R"({"success":true,"old_model_id":"","new_model_id":"m-Q4_0","error":null})",
         {"m-Q8_0", "m-Q4_0"}},
        {"absent", "m-Q4_0", {}, R"({"success":true,"old_model_id":"absent","new_model_id":"m-Q4_0","error":null})",
         {"m-Q4_0"}},
    };
    for (const Case& c : cases) {
        {
            // Each row gets a fresh manager, so models from the row before cannot count in the
            // size check. The guard must be gone before switch_asr_model takes the same lock,
            // hence the block.
            auto slot = services.model_manager->lock();
            (*slot)->emplace(services.settings, models.options());
            for (const auto& id : c.loaded_before) ASSERT_TRUE((*slot)->value().load_model(id).ok());
        }
        auto response = switch_asr_model(context, c.old_id, c.new_id);
        ASSERT_TRUE(response.ok());
        EXPECT_EQ(json::to_compact(*response), c.response);
        auto slot = services.model_manager->lock();
        EXPECT_EQ((*slot)->value().size(), c.loaded_after.size()) << c.new_id;
        for (const auto& id : c.loaded_after) EXPECT_TRUE((*slot)->value().contains(id)) << id;
    }
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(ModelCommands, FailedSwitchEmitsItsEventOnceAndKeepsTheOldModelOut) {
    ASSERT_TRUE(load_model_by_id(context, "m-Q8_0").ok());
    auto response = switch_asr_model(context, "m-Q8_0", "m-F16");
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(json::to_compact(*response),
              R"({"success":false,"old_model_id":"m-Q8_0","new_model_id":"m-F16","error":"Model not found: m-F16"})");
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].name, "asr-model-load-failed");
    EXPECT_EQ(sink.events()[0].payload, R"({"error":"Model not found: m-F16","modelId":"m-F16"})");
    // The old model was unloaded before the new one was tried and is not brought back, so after a
    // failed switch neither is loaded.
    EXPECT_FALSE(loaded("m-Q8_0"));
}

TEST_F(ModelCommands, WithoutAManager) {
    ASSERT_TRUE(load_model_by_id(context, "m-Q8_0").ok());
    drop_manager();
    const std::string text = "Model manager not initialized";
    EXPECT_EQ(is_model_loaded(context, "m-Q8_0").error(), text);
    EXPECT_EQ(load_model_by_id(context, "m-Q8_0").error(), text);
    EXPECT_EQ(unload_model(context, "m-Q8_0").error(), text);

    // Unlike the other commands, a switch turns the missing manager into a response with success
    // false and sends the failure event, just as for a model that fails to load.
    auto switched = switch_asr_model(context, "m-Q8_0", "m-Q4_0");
    ASSERT_TRUE(switched.ok());
    EXPECT_EQ(json::to_compact(*switched), R"({"success":false,"old_model_id":"m-Q8_0","new_model_id":"m-Q4_0",)"
                                           R"("error":"Model manager not initialized"})");
    EXPECT_EQ(sink.named("asr-model-load-failed").size(), 1u);
}

TEST_F(ModelCommands, PoisonedManagerLock) {
    poison_manager_lock();
    const std::string text = std::string("Failed to lock model manager: ") + std::string(locks::kPoisonedText);
    EXPECT_EQ(is_model_loaded(context, "m").error(), text);
    EXPECT_EQ(load_model_by_id(context, "m").error(), text);
    EXPECT_EQ(unload_model(context, "m").error(), text);
    EXPECT_EQ(switch_asr_model(context, "old", "m").error(), text);  // while unloading: nothing sent
    EXPECT_TRUE(sink.events().empty());

    // Without an old id there is no unload step, so the poisoned lock is first met while loading.
    // The same lock error is now a response plus one event, where the call above returned an error
    // result.
    auto only_load = switch_asr_model(context, std::nullopt, "m");
    ASSERT_TRUE(only_load.ok());
    EXPECT_EQ(only_load->error, text);
    EXPECT_EQ(sink.events().size(), 1u);
}

}  // namespace
