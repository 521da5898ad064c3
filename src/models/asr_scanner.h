#pragma once
// Finds the speech model files on disk (models folder, the user's custom
// model folders, the shipped models folder) and describes each model as a
// preset: one entry per base model id, the best-precision file first, with
// every quantisation found. Keeps no state; every call reads the folders,
// the settings file and the files' GGUF heads again.
//
// Namespace presets::asr_scanner: the scanner makes model presets.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/presets.h"

namespace presets::asr_scanner {

// Folders below a scanned folder that are still walked: files two levels
// down are found, deeper ones are not.
inline constexpr int kMaxScanDepth = 2;

// The folders searched after the models folder: the settings'
// customAsrModelDirs (read afresh from config.json) in stored order, then
// the shipped models folder when it resolves. settings_error is set when
// config.json could not be read (the list then has no custom folders).
struct ExtraModelDirs {
    std::vector<std::string> dirs;
    std::optional<std::string> settings_error;
};
ExtraModelDirs extra_model_dirs();

// Every model on disk: the models folder's entries first, then each extra
// folder's new ids in folder order. An entry of a later folder replaces a
// listed one only when its quantisation ranks strictly higher; the kept
// entry lists the quantisations and paths of both. Never fails: problems
// are logged and the list is as complete as the folders allow.
std::vector<ModelPreset> scan_available_asr_models();

// One preset per base model id under dir, the best-ranked file chosen.
std::vector<ModelPreset> scan_single_directory(const std::filesystem::path& dir);

// One preset per usable model file in dir (depth 0) and in its folders down
// to kMaxScanDepth.
std::vector<ModelPreset> scan_single_directory_recursive(const std::filesystem::path& dir, int depth);

// The preset of one file named base-QUANT.gguf or base-QUANT.bin; absent for
// any other name. catalog_presets: the catalogue's speech presets.
std::optional<ModelPreset> scan_gguf_model(const std::filesystem::path& path,
                                           const std::vector<ModelPreset>& catalog_presets);

}  // namespace presets::asr_scanner
