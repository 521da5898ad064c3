/*
 * Exposes the updater module as commands, passing on results and errors unchanged. What each call
 * needs, such as the current day, the callbacks or the model manager, is picked from the context,
 * so no state is kept here. The leading :: is required throughout: inside this namespace a plain
 * updater would name commands::updater itself.
 */
#include "commands/updater.h"

#include "updater/build_settings.h"
#include "updater/download.h"
#include "updater/exit.h"

namespace commands::updater {

namespace {

// The settings may supply their own clock; when that function is empty, the updater's date string
// is used. The check and the reminder counter both take their day from here, so they agree on what
// today is.
std::string today(const ::updater::UpdaterSettings& settings) {
    return settings.today ? settings.today() : ::updater::get_today_date_string();
}

}  // namespace

utils::Result<std::optional<UpdateInfo>> check_for_updates_v2(UpdaterContext& context,
                                                              const std::optional<std::string>& language) {
    return ::updater::check_for_updates(language, today(context.settings));
}

utils::Result<UpdateState> get_update_state() { return ::updater::load_update_state(); }

utils::Result<std::uint32_t> increment_remind_count(UpdaterContext& context) {
    return ::updater::increment_remind_count(today(context.settings));
}

utils::Result<void> reset_remind_count() { return ::updater::reset_remind_count(); }

std::string get_app_version() { return std::string(::updater::app_version()); }

utils::Result<void> download_and_install_update_v2(UpdaterContext& context, const std::string& url,
                                                   const std::string& signature) {
    ::updater::UpdateContext update{context.events, context.restart_application, context.settings};
    return ::updater::download_and_install_update(url, signature, update);
}

void cancel_download_v2() { ::updater::cancel_download(); }

// The model manager pointer is dereferenced without a test, so it must be set before this command
// can be called.
utils::Result<void> exit_app(UpdaterContext& context) {
    return ::updater::exit_app(*context.services.model_manager, context.exit_application,
                               context.settings.release_wait);
}

}  // namespace commands::updater
