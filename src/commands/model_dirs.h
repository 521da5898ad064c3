#pragma once
// The user's own speech-model folders (the settings' customAsrModelDirs)
// and showing a model's folder in the desktop's file manager. Paths are
// stored and compared exactly as given.

#include <string>
#include <string_view>
#include <vector>

#include "downloads/download.h"
#include "json/codec.h"
#include "process/runner.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::model_dirs {

// The argument of the add and remove commands; open_model_folder takes
// commands::download::ModelIdArgs.
struct PathArgs {
    std::string path;
};

struct ModelFolderContext {
    config::AppServices& services;
    utils::downloader::ModelLocations& models;  // path lookup and the model list cache
    process::ProcessRunner& runner;
};

// Appends an existing folder; true also when it is already listed (nothing
// saved then). Fails with "路径不存在: <path>" / "路径不是文件夹: <path>".
utils::Result<bool> add_custom_asr_model_dir(ModelFolderContext& context, const std::string& path);

// Removes every entry equal to path; false when there was none (nothing
// saved then).
utils::Result<bool> remove_custom_asr_model_dir(ModelFolderContext& context, const std::string& path);

// The stored folders, in stored order.
utils::Result<std::vector<std::string>> get_custom_asr_model_dirs(ModelFolderContext& context);

// Opens the folder that holds the model's file, or the models folder when
// the file is not on disk. The opener is started and not waited for.
utils::Result<void> open_model_folder(ModelFolderContext& context, std::string_view model_id);

}  // namespace commands::model_dirs

template <>
struct json::Record<commands::model_dirs::PathArgs> {
    using T = commands::model_dirs::PathArgs;
    static constexpr std::string_view expecting = "struct PathArgs";
    static constexpr auto fields = std::tuple{
        json::field("path", &T::path),
    };
};
