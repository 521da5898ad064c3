// Memory sync passes against the fake cloud server over real libcurl, on
// the memory store and settings of a temporary home.
#include "cloud_sync/memory_sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/tiloma_memory.h"
#include "json/value.h"
#include "memory/store.h"
#include "src/dispatcher/harness.h"
#include "support/cloud_account.h"
#include "support/spdlog_capture.h"

namespace {

namespace fs = std::filesystem;
namespace tc = commands::tiloma_cloud;
namespace tm = commands::tiloma_memory;
using test_support::CloudReply;
using Ids = std::vector<std::string>;
using Json = nlohmann::json;

constexpr std::string_view kPull = "/v1/memory/items";
constexpr std::string_view kPush = "/v1/memory/items/batch";

tm::MemoryItem item(std::string id, std::uint64_t updated, std::string status = "approved", bool synced = false,
                    std::string kind = "memo") {
    return {.id = std::move(id),
            .kind = std::move(kind),
            .text = "text",
            .created_at = 1,
            .updated_at = updated,
            .status = std::move(status),
            .synced = synced};
}

class MemorySync : public test_support::CloudAccountTest {
protected:
    static void set_sync(bool on) {
        auto settings = commands::tiloma_settings::get();
        settings.memory_sync_enabled = on;
        ASSERT_TRUE(commands::tiloma_settings::save(settings).ok());
    }

    void sign_in_with_sync() {
        sign_in();
        set_sync(true);
    }

    static void set_store(tm::MemoryStore store) {
        ASSERT_TRUE(tm::with_store([&](tm::MemoryStore& held) {
                        held = std::move(store);
                        return tm::save_to_disk(held);
                    }).ok());
    }

    static tm::MemoryStore store() {
        return *tm::with_store([](tm::MemoryStore& held) -> utils::Result<tm::MemoryStore> { return held; });
    }

    static const tm::MemoryItem* find(const tm::MemoryStore& held, std::string_view id) {
        for (const tm::MemoryItem& stored : held.items) {
            if (stored.id == id) return &stored;
        }
        return nullptr;
    }

    utils::Result<tc::SyncSummary> pass() { return tc::sync_memory(services, events); }

    // The ids of each push request, in order.
    std::vector<Ids> pushed_batches() const {
        std::vector<Ids> batches;
        for (const auto& request : cloud.requests(kPush)) {
            Ids ids;
            const Json body = Json::parse(request.body);
            for (const Json& sent : body["items"]) ids.push_back(sent["id"].get<std::string>());
            batches.push_back(std::move(ids));
        }
        return batches;
    }

    std::size_t memory_events() const { return events.named("tiloma-memory-changed").size(); }
};

TEST_F(MemorySync, SkippedPassesSendNothingAndLeaveTheFile) {
    struct Case {
        bool signed_in;
        bool sync_on;
        std::string summary;
    };
    const Case cases[] = {
        {false, true, R"({"pushed":0,"pulled":0,"skippedReason":"未登录"})"},
        {true, false, R"({"pushed":0,"pulled":0,"skippedReason":"未开启同步"})"},
    };
    const std::string file = R"({"items":[{"id":"a","kind":"memo","text":"t","createdAt":1,"updatedAt":5,"status":"approved"}]})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        (void)tc::store_session(std::nullopt);
        if (c.signed_in) sign_in();
        set_sync(c.sync_on);
        tm::detail::reset();
        home.put(tm::kMemoryFile, file);
        auto summary = pass();
        ASSERT_TRUE(summary.ok()) << summary.error();
        EXPECT_EQ(json::to_compact(*summary), c.summary);
        EXPECT_TRUE(cloud.requests().empty());
        EXPECT_EQ(home.read(tm::kMemoryFile), file);
        EXPECT_EQ(memory_events(), 0u);
    }
}

TEST_F(MemorySync, NothingToPushStillPullsAndRewritesTheFile) {
    sign_in_with_sync();
    home.put(tm::kMemoryFile, R"({"items":[]})");
    auto summary = pass();
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(json::to_compact(*summary), R"({"pushed":0,"pulled":0,"skippedReason":null})");
    EXPECT_TRUE(cloud.requests(kPush).empty());
    const auto pulls = cloud.requests(kPull);
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0].method, "GET");
    EXPECT_EQ(pulls[0].path, "/v1/memory/items?since=0");
    EXPECT_EQ(home.read(tm::kMemoryFile), "{\n  \"items\": [],\n  \"syncCursor\": 0,\n  \"lastPushAt\": 0\n}");
    EXPECT_EQ(memory_events(), 0u);
}

TEST_F(MemorySync, PushesApprovedAndSyncedItemsButHoldsPendingOnes) {
    sign_in_with_sync();
    tm::MemoryItem tombstone = item("gone", 20, "pending", true);
    tombstone.deleted = true;
    tm::MemoryItem noted = item("noted", 30);
    noted.note = "n";
    set_store({.items = {item("old", 5), item("waiting", 20, "pending"), tombstone, noted}, .last_push_at = 10});

    auto first = pass();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->pushed, 2u);
    ASSERT_EQ(pushed_batches(), (std::vector<Ids>{{"gone", "noted"}}));
    const Json sent = Json::parse(cloud.requests(kPush)[0].body)["items"];
    EXPECT_EQ(sent[0].dump(), R"({"createdAt":1,"deleted":true,"id":"gone","kind":"memo","note":null,)"
                              R"("sourceApp":null,"status":"pending","text":"text","updatedAt":20})");
    EXPECT_EQ(sent[1]["note"], "n");
    const tm::MemoryStore after = store();
    EXPECT_EQ(after.last_push_at, 30u);
    EXPECT_TRUE(find(after, "gone")->synced);
    EXPECT_FALSE(find(after, "waiting")->synced);
    EXPECT_EQ(memory_events(), 1u);

    // Approving raises its updatedAt past the mark: the next pass sends it.
    tm::MemoryPatch approve;
    approve.status = "approved";
    ASSERT_TRUE(tm::tiloma_memory_update(services, events, "waiting", approve).ok());
    ASSERT_TRUE(pass().ok());
    EXPECT_EQ(pushed_batches().back(), Ids{"waiting"});
    EXPECT_TRUE(find(store(), "waiting")->synced);
}

TEST_F(MemorySync, PushesInBatchesOf200AndMarksEachAcceptedBatch) {
    sign_in_with_sync();
    tm::MemoryStore seeded;
    Ids all;
    for (int i = 0; i < 450; ++i) {
        seeded.items.push_back(item("i" + std::to_string(i), 100 + static_cast<std::uint64_t>(i)));
        all.push_back(seeded.items.back().id);
    }
    set_store(seeded);
    const std::vector<Ids> expected{Ids(all.begin(), all.begin() + 200), Ids(all.begin() + 200, all.begin() + 400),
                                    Ids(all.begin() + 400, all.end())};

    // The second batch fails: the first stays marked, the mark does not rise.
    cloud.script(std::string(kPush), CloudReply{.body = R"({"ok":true})"}, 1);
    cloud.script(std::string(kPush), CloudReply{.status = 500, .body = R"({"error":"down"})"}, 1);
    EXPECT_EQ(pass().error(), "服务器返回 500：down");
    EXPECT_EQ(pushed_batches(), (std::vector<Ids>{expected[0], expected[1]}));
    EXPECT_TRUE(cloud.requests(kPull).empty());
    auto saved = json::from_text<tm::MemoryStore>(home.read(tm::kMemoryFile));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->last_push_at, 0u);
    for (std::size_t i = 0; i < saved->items.size(); ++i) EXPECT_EQ(saved->items[i].synced, i < 200) << i;
    EXPECT_EQ(memory_events(), 0u);

    // The next pass sends all 450 again, in store order.
    auto summary = pass();
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary->pushed, 450u);
    const std::vector<Ids> batches = pushed_batches();
    ASSERT_EQ(batches.size(), 5u);
    EXPECT_EQ(std::vector<Ids>(batches.begin() + 2, batches.end()), expected);
    const tm::MemoryStore after = store();
    EXPECT_EQ(after.last_push_at, 549u);
    for (const tm::MemoryItem& stored : after.items) EXPECT_TRUE(stored.synced) << stored.id;
    EXPECT_EQ(Json::parse(cloud.memory_items()).size(), 450u);
}

TEST_F(MemorySync, MergesNewerAndNewItems) {
    sign_in_with_sync();
    tm::MemoryItem same = item("same", 500);
    tm::MemoryItem older = item("older", 500);
    tm::MemoryItem newer = item("newer", 500, "approved", false, "term");
    newer.text = "old";
    newer.note = "local note";
    newer.aliases = {"a1"};
    newer.hits = 3;
    set_store({.items = {same, older, newer}, .sync_cursor = 77, .last_push_at = 1000});
    cloud.set_pull_cursor(std::nullopt);
    cloud.put_items(R"([
        {"id":"same","kind":"memo","text":"remote","createdAt":1,"updatedAt":500,"status":"approved"},
        {"id":"older","kind":"memo","text":"remote","createdAt":1,"updatedAt":400,"status":"approved"},
        {"id":"newer","kind":"term","text":"new","createdAt":2,"updatedAt":600,"status":"rejected",
         "deleted":true,"aliases":["zz"],"hits":9,"synced":false,"sourceApp":"org.app"},
        {"id":"upper","kind":"Term","text":"x","createdAt":1,"updatedAt":900,"status":"approved"},
        {"id":"note","kind":"note","text":"x","createdAt":1,"updatedAt":800,"status":"approved"},
        {"id":"unknown-gone","kind":"memo","text":"x","createdAt":1,"updatedAt":700,"status":"approved","deleted":true},
        {"id":"k8s","kind":"term","text":"Kubernetes","createdAt":1,"updatedAt":650,"status":"approved",
         "aliases":["库伯","k"],"hits":2},
        {"id":"maybe","kind":"term","text":"Maybe","createdAt":1,"updatedAt":650,"status":"pending","aliases":["梅比"]},
        {"id":"no-status","kind":"memo","text":"x","createdAt":1,"updatedAt":650},
        {"id":"idea","kind":"idea","text":"an idea","createdAt":1,"updatedAt":640,"status":"approved","synced":false}
    ])");
    test_support::CapturedLogger log("commands::tiloma_cloud");

    auto summary = pass();
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(json::to_compact(*summary), R"({"pushed":0,"pulled":4,"skippedReason":null})");
    EXPECT_EQ(cloud.requests(kPull).at(0).path, "/v1/memory/items?since=77");

    const tm::MemoryStore after = store();
    EXPECT_EQ(*find(after, "same"), same);
    EXPECT_EQ(*find(after, "older"), older);
    tm::MemoryItem taken{.id = "newer", .kind = "term", .text = "new", .source_app = "org.app", .created_at = 2,
                         .updated_at = 600, .status = "rejected", .deleted = true, .aliases = {"a1"}, .hits = 3,
                         .synced = true};
    EXPECT_EQ(*find(after, "newer"), taken);
    Ids ids;
    for (const tm::MemoryItem& stored : after.items) ids.push_back(stored.id);
    EXPECT_EQ(ids, (Ids{"same", "older", "newer", "k8s", "maybe", "idea"}));
    EXPECT_EQ(find(after, "k8s")->aliases, (Ids{"库伯", "k"}));
    EXPECT_EQ(find(after, "k8s")->hits, 2u);
    for (const char* added : {"k8s", "maybe", "idea"}) EXPECT_TRUE(find(after, added)->synced) << added;
    // No cursor in the answer: the largest updatedAt received, skipped kinds included.
    EXPECT_EQ(after.sync_cursor, 900u);
    EXPECT_EQ(after.last_push_at, 1000u);
    auto saved = json::from_text<tm::MemoryStore>(home.read(tm::kMemoryFile));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(*saved, after);

    // The new approved term reaches the dictionary (aliases of 2 or more characters); the pending one does not.
    const auto dictionary = (**services.settings->lock()).user_dictionary;
    ASSERT_EQ(dictionary.entries.size(), 1u);
    EXPECT_EQ(dictionary.entries[0].word, "Kubernetes");
    EXPECT_EQ(dictionary.entries[0].aliases, Ids{"库伯"});
    EXPECT_EQ(memory_events(), 1u);

    // The element without "status" was skipped with a warning giving the count.
    bool warned = false;
    for (const auto& [level, line] : log.lines()) {
        if (line.find("skipped 1 pulled item") != std::string::npos) warned = true;
    }
    EXPECT_TRUE(warned);
}

TEST_F(MemorySync, CursorOfReadsNumbersAndDigitStrings) {
    struct Case {
        std::string response;
        std::optional<std::uint64_t> cursor;
    };
    const Case cases[] = {
        {R"({"cursor":"123"})", 123},
        {R"({"cursor":5})", 5},
        {R"({"cursor":"+7"})", 7},
        {R"({"cursor":"007"})", 7},
        {R"({"cursor":18446744073709551615})", UINT64_MAX},
        {R"({"cursor":"18446744073709551615"})", UINT64_MAX},
        {R"({"cursor":18446744073709551616})", std::nullopt},
        {R"({"cursor":"18446744073709551616"})", std::nullopt},
        {R"({"cursor":-1})", std::nullopt},
        {R"({"cursor":1.5})", std::nullopt},
        {R"({"cursor":"12a"})", std::nullopt},
        {R"({"cursor":"-1"})", std::nullopt},
        {R"({"cursor":"+"})", std::nullopt},
        {R"({"cursor":"++1"})", std::nullopt},
        {R"({"cursor":" 1"})", std::nullopt},
        {R"({"cursor":""})", std::nullopt},
        {R"({"cursor":null})", std::nullopt},
        {R"({"cursor":true})", std::nullopt},
        {R"({"cursor":[1]})", std::nullopt},
        {R"({"items":[]})", std::nullopt},
    };
    for (const Case& c : cases) {
        auto response = json::parse(c.response);
        ASSERT_TRUE(response.ok()) << c.response;
        EXPECT_EQ(tc::cursor_of(*response), c.cursor) << c.response;
    }
}

TEST_F(MemorySync, TheCursorFollowsTheAnswer) {
    sign_in_with_sync();
    const std::string received = R"({"id":"r","kind":"memo","text":"x","createdAt":1,"updatedAt":300,"status":"approved"})";
    struct Case {
        std::string answer;
        std::uint64_t before;
        std::uint64_t after;
        std::uint64_t pulled;
    };
    const Case cases[] = {
        {R"({"items":[],"cursor":"123"})", 0, 123, 0},
        {R"({"cursor":5})", 900, 5, 0},  // lower than before: taken all the same
        {R"({"items":[)" + received + R"(],"cursor":-1})", 100, 300, 1},
        {R"({"items":[)" + received + R"(],"cursor":"12a"})", 100, 300, 1},
        {R"({"items":[)" + received + R"(]})", 400, 400, 1},  // without a cursor it only grows
        {R"({"items":"none","cursor":8})", 900, 8, 0},
        {R"({})", 900, 900, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        set_store({.sync_cursor = c.before, .last_push_at = 1000});
        cloud.script(std::string(kPull), CloudReply{.body = c.answer}, 1);
        auto summary = pass();
        ASSERT_TRUE(summary.ok()) << summary.error();
        EXPECT_EQ(summary->pulled, c.pulled);
        EXPECT_EQ(store().sync_cursor, c.after);
    }
}

TEST_F(MemorySync, AFailedPullKeepsThePushAndTheCursor) {
    sign_in_with_sync();
    set_store({.items = {item("a", 50)}, .sync_cursor = 9});
    cloud.script(std::string(kPull), CloudReply{.status = 503, .body = R"({"error":"busy"})"}, 1);
    EXPECT_EQ(pass().error(), "服务器返回 503：busy");
    const tm::MemoryStore after = store();
    EXPECT_TRUE(after.items[0].synced);
    EXPECT_EQ(after.last_push_at, 50u);
    EXPECT_EQ(after.sync_cursor, 9u);
}

TEST_F(MemorySync, ASecondPassWaitsAndThenRunsInFull) {
    sign_in_with_sync();
    set_store({.items = {item("a", 50)}});
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    cloud.script(std::string(kPush),
                 CloudReply{.body = R"({"ok":true})",
                            .on_request = [&arrived, released] {
                                arrived.set_value();
                                released.wait();
                            }},
                 1);
    auto first = std::async(std::launch::async, [&] { return pass(); });
    arrived.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return pass(); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(cloud.requests(kPull).empty());
    release.set_value();

    auto one = first.get();
    auto two = second.get();
    ASSERT_TRUE(one.ok()) << one.error();
    ASSERT_TRUE(two.ok()) << two.error();
    EXPECT_EQ(one->pushed, 1u);
    EXPECT_EQ(json::to_compact(*two), R"({"pushed":0,"pulled":0,"skippedReason":null})");
    EXPECT_EQ(cloud.requests(kPush).size(), 1u);
    EXPECT_EQ(cloud.requests(kPull).size(), 2u);
}

TEST_F(MemorySync, AnItemStampedAheadDoesNotHideLaterLocalEdits) {
    sign_in_with_sync();
    const std::uint64_t ahead = tm::now_ms() + 3'600'000;
    cloud.put_items(R"([{"id":"ahead","kind":"memo","text":"x","createdAt":1,"updatedAt":)" + std::to_string(ahead) +
                    R"(,"status":"approved"}])");
    ASSERT_EQ(pass()->pulled, 1u);
    ASSERT_EQ(pass()->pushed, 1u);  // sent back once, as taken over
    const std::uint64_t passed = tm::now_ms();
    EXPECT_LE(store().last_push_at, passed);
    while (tm::now_ms() <= passed) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto added = tm::tiloma_memory_add(services, events, "memo", "a local note", std::nullopt);
    ASSERT_TRUE(added.ok()) << added.error();
    ASSERT_TRUE(pass().ok());
    const Ids last = pushed_batches().back();
    EXPECT_NE(std::find(last.begin(), last.end(), added->id), last.end());
}

TEST_F(MemorySync, TheCommandAnswersTheSummary) {
    test_support::DispatchHarness app;
    EXPECT_EQ(app.answer_text("tiloma_sync_now"), R"({"pushed":0,"pulled":0,"skippedReason":"未登录"})");
    sign_in_with_sync();
    EXPECT_EQ(app.answer_text("tiloma_sync_now"), R"({"pushed":0,"pulled":0,"skippedReason":null})");
    EXPECT_EQ(cloud.requests(kPull).size(), 1u);
}

}  // namespace
