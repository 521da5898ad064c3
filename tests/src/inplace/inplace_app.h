// The in-place and review modules' handle over test doubles: the fake
// desktop of a correction-event log, fake windows, a recording sink, a main
// loop of its own and a memory home; the module's state is forgotten at both
// ends. Header only.
#pragma once

#include <filesystem>
#include <memory>

#include "inplace/inplace.h"
#include "platform/task_pool.h"
#include "src/correction_events/event_log.h"
#include "support/fake_windows.h"
#include "support/main_loop_thread.h"
#include "support/memory_home.h"
#include "support/recording_sink.h"

namespace test_support {

struct InplaceApp {
    InplaceApp() {
        commands::tiloma_inplace::detail::reset();
        log.desktop.main_thread = main.id();
        app.state = std::make_shared<app::AppState>();
        app.services = &services;
        app.events = &sink;
        app.windows = &windows;
        app.desktop = &log.desktop;
        app.main_thread = &main.loop();
        app.tasks = &tasks;
        app.app_root = [this] { return utils::Result<std::filesystem::path>(home.user_data().parent_path()); };
    }
    ~InplaceApp() { commands::tiloma_inplace::detail::reset(); }

    MemoryHome home;
    EventLog log;
    MainLoopThread main;
    config::AppServices services;
    RecordingSink sink;
    FakeWindows windows;
    platform::TaskPool tasks;
    commands::tiloma_inplace::Handle app;
};

}  // namespace test_support
