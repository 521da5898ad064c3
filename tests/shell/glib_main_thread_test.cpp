/*
 * Posts 200 numbered tasks from a second thread to shell::GlibMainThread while a GLib loop runs
 * here, until that thread's final task quits it. The checks then cover the running thread, the
 * posting order and a task posted from inside another.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <thread>
#include <vector>

#include "shell/glib_main_thread.h"

namespace {

TEST(GlibMainThread, RunsPostedTasksOnTheLoopInPostingOrder) {
    shell::GlibMainThread main_thread;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::vector<int> ran;
    bool all_on_main = true;
    constexpr int kTasks = 200;

    std::thread poster([&] {
        EXPECT_FALSE(main_thread.is_main_thread());
        for (int i = 0; i < kTasks; ++i) {
            main_thread.post([&, i] {
                all_on_main = all_on_main && main_thread.is_main_thread();
                ran.push_back(i);
                // A task may post more work.
                if (i == 0) main_thread.post([&] { ran.push_back(-1); });
            });
        }
        main_thread.post([&] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    poster.join();
    g_main_loop_unref(loop);

    EXPECT_TRUE(main_thread.is_main_thread());
    EXPECT_TRUE(all_on_main);
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kTasks + 1));
    std::vector<int> numbered(ran.begin(), ran.end());
    // The nested task's -1 has no fixed place after 0, so it goes before values are compared with
    // their indexes.
    std::erase(numbered, -1);
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(numbered[static_cast<std::size_t>(i)], i);
}

}  // namespace
