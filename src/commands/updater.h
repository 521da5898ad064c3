#pragma once
// The update commands: checking for a newer version, the update state and
// its reminder counter, the running version, downloading and installing an
// offer, cancelling the download and ending the application.

#include <cstdint>
#include <optional>
#include <string>

#include "events/event_sink.h"
#include "services/app_services.h"
#include "updater/check.h"
#include "updater/settings.h"
#include "utils/result.h"

namespace commands::updater {

using ::updater::UpdateInfo;
using ::updater::UpdateState;

// What the commands work with; every member outlives the call.
struct UpdaterContext {
    events::EventSink& events;
    config::AppServices& services;
    const ::updater::ExitApplication& exit_application;        // exit_app
    const ::updater::RestartApplication& restart_application;  // after an install
    const ::updater::UpdaterSettings& settings;
};

utils::Result<std::optional<UpdateInfo>> check_for_updates_v2(UpdaterContext& context,
                                                              const std::optional<std::string>& language);
utils::Result<UpdateState> get_update_state();
utils::Result<std::uint32_t> increment_remind_count(UpdaterContext& context);
utils::Result<void> reset_remind_count();
std::string get_app_version();

utils::Result<void> download_and_install_update_v2(UpdaterContext& context, const std::string& url,
                                                   const std::string& signature);
void cancel_download_v2();
utils::Result<void> exit_app(UpdaterContext& context);

}  // namespace commands::updater
