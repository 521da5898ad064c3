/*
 * Supplies the fallback values of the settings record: the texts used for missing keys and the
 * complete initial configuration. Members not assigned in the defaults keep the initialisers of
 * their declarations.
 */
#include "config/app_config.h"

namespace config {
namespace {

// The model reference stays empty, so a default scene names no speech model of its own.
Scene default_scene(std::string id, std::string name, std::string shortcut, backends::LoadStrategy strategy,
                    std::string prompt_type) {
    Scene scene;
    scene.id = std::move(id);
    scene.name = std::move(name);
    scene.shortcut = std::move(shortcut);
    scene.enabled = true;
    scene.load_strategy = strategy;
    scene.auto_type = true;
    scene.prompt_type = std::move(prompt_type);
    return scene;
}

}  // namespace

std::string default_output_script() { return "zh-CN"; }

std::string default_auto_language() { return "auto"; }

AppConfig AppConfig::defaults() {
    AppConfig config;
    // Must be set: the version is optional, and a stored file without it would fail the version
    // check on the next load.
    config.config_version = kConfigVersion;
    config.scenes = {
        default_scene("1", "轻度润色", "RightAlt", backends::LoadStrategy::always(), "lightPolish"),
        default_scene("2", "专业润色", "RightCtrl", backends::LoadStrategy::lazy(300), "professionalPolish"),
    };
    config.auto_start = true;
    config.minimize_to_tray_on_startup = false;
    config.check_updates = true;
    config.show_shortcut_hint = true;
    config.max_history_records = 100;
    config.max_recording_duration = 180;
    config.tutorial_completed = false;
    config.log_level = "warn";
    return config;
}

}  // namespace config
