// GTK on this test program's own display session, started once.
#pragma once

#include <gtk/gtk.h>

#include "support/display_session.h"

namespace shell_test {

inline bool desktop_ready() {
    static const bool ready = [] {
        const auto& session = test_support::shared_display_session();
        if (!session.started()) return false;
        session.enter();
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return ready;
}

}  // namespace shell_test
