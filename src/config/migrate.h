#pragma once
// Upgrades of stored settings, run in this order on every load of a
// current file. Each returns whether it changed anything (the file is then
// written back).

#include "config/app_config.h"

namespace config {

// A scene with an empty model and a legacy modelId gets the model reference
// (base id and quantisation) of that text; the legacy key is dropped.
bool migrate_scene_models(AppConfig& config);

// An empty promptType comes from the scene's profile, else from its name.
bool migrate_scene_prompt_types(AppConfig& config);

// An empty global provider id or model is filled from a provider instance.
bool migrate_global_llm(AppConfig& config);

// Adds the prompt-optimising scene once.
bool migrate_optimize_prompt_scene(AppConfig& config);

// All four, in order.
bool run_migrations(AppConfig& config);

}  // namespace config
