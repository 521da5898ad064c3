#pragma once
// Turning a model id into its file path and telling whether a model is
// present, over the models folder, the custom model folders and the shipped
// models folder.
//
// Ids that come from commands are joined into paths only when they are
// plain names (check_model_id); the others are refused with its error.
//
// Namespace utils::downloader: model file resolution belongs to the download
// module's names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "locks/mutex.h"
#include "models/asr_models_cache.h"
#include "utils/result.h"

namespace utils::downloader {

// The back end used when a caller gives none; it is only logged.
inline constexpr std::string_view kDefaultBackend = "tonvera";

// Succeeds when the id names one entry inside a folder: not empty, not ".",
// no "/", "\" or NUL, no "..". Otherwise fails with
// "Invalid model id \"<id>\": …".
utils::Result<void> check_model_id(std::string_view model_id);

// The file of a speech model: the id itself when it ends in ".gguf" or
// ".bin", else the id with ".gguf" (or ".bin" when only that exists in the
// models folder); looked for in the models folder (anything there counts),
// then directly inside each custom folder and the shipped models folder (a
// file is required). When nothing is found, the models-folder path anyway.
utils::Result<std::filesystem::path> get_model_path(std::string_view model_id, std::string_view backend);

// The language-model folder joined with "<id>.gguf"; not checked for
// existence.
utils::Result<std::filesystem::path> get_llm_model_path(std::string_view model_id);

// Where a speech model's file is, or goes when it is not there (always a
// fresh scan): the path of the scanned entry whose id equals model_id
// exactly; else the file check_model_available_with_cache counts for the id
// (its quantisation's file, or the best one when it names none); else the
// models folder joined with the file of the catalogue preset of that exact
// id; else get_model_path. A model reported present therefore resolves to
// the file that is there.
utils::Result<std::filesystem::path> get_model_path_from_preset(std::string_view model_id);

// Whether the model is present: a built-in language model's file exists, or
// a scanned entry has the id's base id and holds its quantisation (any
// quantisation when the id names none). Answers from the model list cache
// when one is given and it is valid; otherwise scans without storing. Never
// fails.
bool check_model_available_with_cache(std::string_view model_id, std::optional<std::string_view> backend,
                                      locks::Mutex<config::AsrModelsCache>* cache);

}  // namespace utils::downloader
