/*
 * Binds the key and date callbacks to their sources; other members keep their initialisers.
 */
#include "updater/settings.h"

#include "updater/build_settings.h"
#include "updater/check.h"

namespace updater {

UpdaterSettings default_settings() {
    UpdaterSettings settings;
    settings.pubkey = configured_pubkey;
    settings.today = get_today_date_string;
    return settings;
}

}  // namespace updater
