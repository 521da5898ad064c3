/*
 * Runs the model download commands against a local HTTP server and checks the answer, the events
 * in a recording sink, the requests made and the files left behind. The first fixture hands the
 * commands a fake set of locations that tests fill and inspect; the second uses the cached
 * locations over model folders on disk. In both, the context is built from the fixture's own sink,
 * locations and cancel manager, so a test can see what a command did to them. The closing tests
 * read the JSON arguments and drive the cancel manager directly.
 */
#include "commands/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/model_path.h"
#include "models/asr_scanner.h"
#include "models/model_locations.h"
#include "models/model_path.h"
#include "src/downloads/fake_locations.h"
#include "support/gguf_writer.h"
#include "support/http_server.h"
#include "support/model_tree.h"
#include "support/recording_sink.h"

namespace fs = std::filesystem;
using namespace commands::download;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

namespace {

std::string model_bytes(std::size_t size) { return std::string(size, 'g'); }

// Progress events are skipped, so expectations don't depend on how often progress is reported.
// Each remaining name is followed by a blank: one completed download gives "download-complete "
// and no event gives an empty string.
std::string names(const std::vector<test_support::RecordedEvent>& events) {
    std::string out;
    for (const auto& event : events) {
        if (event.name != "download-progress") out += event.name + " ";
    }
    return out;
}

class DownloadCommandTest : public ::testing::Test {
protected:
    DownloadCommandTest()
        : root(test_support::temp_dir()),
          models(root / "models", root / "llm_models"),
          context{sink, models, cancels, test_support::quick_download_settings()} {}

    // Serves 404 for paths starting with /bad, a model file otherwise; a
    // path starting with /cancel cancels "m" after the first piece.
    HttpServer serve() {
        // The handler captures the fixture, so a server must not outlive the test that made it;
        // the tests keep it as a local variable.
        return HttpServer([this](const HttpRequest& request) {
            if (request.path.starts_with("/bad")) return HttpResponse{.status = 404, .reason = "Not Found"};
            // 20000 bytes in pieces of 2000 make ten pieces, which leaves most of the body unsent
            // when a /cancel path acts after the first one.
            HttpResponse response{.body = model_bytes(20000), .piece = 2000};
            if (request.path.starts_with("/cancel")) {
                response.after_piece = [this](std::size_t sent) {
                    // The hook is called with the running total, so only the first piece gets past
                    // this check and the cancel is issued once.
                    if (sent != 2000) return;
                    // Cancelling waits for a progress event, which shows that the client has taken
                    // in part of the body. Without the wait the cancel could land before any byte
                    // was counted, and the 2000 expected in FromUrlOutcomes would not be certain.
                    EXPECT_TRUE(sink.wait_for("download-progress", std::chrono::seconds(5)));
                    // While the body is arriving the id must be registered, otherwise the cancel
                    // on the next line would find nothing to stop.
                    EXPECT_EQ(get_downloading_model_ids(cancels), std::vector<std::string>{"m"});
                    EXPECT_TRUE(cancel_model_download(cancels, "m"));
                };
            }
            return response;
        });
    }

    // A model the presence check reports, with its file where the fake resolves it.
    void present(const std::string& id, const fs::path& folder = {}) {
        models.present.insert(id);
        const fs::path file = (folder.empty() ? models.models_dir : folder) / (id + ".gguf");
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "model";
    }

    // Members are initialised in this order, whatever the constructor's list says: models needs
    // root, and context needs sink, models and cancels, so context has to stay last.
    fs::path root;
    test_support::RecordingSink sink;
    test_support::FakeLocations models;
    config::DownloadCancelManager cancels;
    DownloadContext context;
};

// Keeps two kinds of failure apart. A download that failed is still a value, printed as JSON with
// success false; only a command that returned no value gets the "command error: " prefix.
std::string result_json(const utils::Result<DownloadResult>& result) {
    return result ? json::to_compact(*result) : "command error: " + result.error();
}

TEST_F(DownloadCommandTest, WithSourceTriesSourcesInOrderUntilOneSucceeds) {
    HttpServer server = serve();
    // With the China preference on, the accessible sources go first, by ascending priority: C (0),
    // then A (1). B comes last although its priority is 0 and the call names it as the preferred
    // source.
    const std::vector<DownloadSourceInfo> sources = {{"A", server.url("/bad-a"), true, 1},
                                                     {"B", server.url("/b.gguf"), false, 0},
                                                     {"C", server.url("/bad-c"), true, 0}};
    auto result = download_model_with_source(context, "m", sources, "B", true);
    const fs::path target = models.models_dir / "m.gguf";
    EXPECT_EQ(result_json(result),
              R"({"success":true,"modelId":"m","path":")" + target.string() + R"(","error":null,"source":"B"})");
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(request.path);
    // A failing source is asked twice before the next one gets its turn, so two bad sources and
    // one good one make five requests.
    EXPECT_EQ(paths, (std::vector<std::string>{"/bad-c", "/bad-c", "/bad-a", "/bad-a", "/b.gguf"}));
    EXPECT_EQ(names(sink.events()), "download-complete ");
    EXPECT_EQ(models.invalidations, 1);
    EXPECT_TRUE(get_downloading_model_ids(cancels).empty());

    // Takes away the first run's file and events so that the second run starts from an absent
    // model. The server's request list is not reset, which is why the total below is 5 + 1 = 6.
    fs::remove(target);
    sink.clear();
    auto not_china = download_model_with_source(context, "m", sources, std::nullopt, std::nullopt);
    ASSERT_TRUE(not_china && not_china->success);
    EXPECT_EQ(server.requests().back().path, "/b.gguf");
    EXPECT_EQ(server.requests().size(), 6u);  // B comes first without the China preference
}

TEST_F(DownloadCommandTest, WithSourceOutcomes) {
    HttpServer server = serve();
    struct Case {
        std::string name;
        std::string id;
        std::vector<DownloadSourceInfo> sources;
        std::string result;  // with <root> for the models folder
        std::string events;
        std::size_t requests;
    };
    // The last column counts requests for that case alone. Two failing sources with two tries each
    // give 4, although the error text speaks of 2 attempts. A cancel gives 1: neither a retry nor
    // source B follows it. A present model, an empty source list and a refused id end before
    // anything is requested.
    const Case cases[] = {
        {"already present", "here", {{"A", server.url("/a.gguf"), true, 0}},
         R"({"success":true,"modelId":"here","path":"<root>/here.gguf","error":null,"source":null})", "", 0},
        {"cancelled while the body arrives", "m",
         {{"A", server.url("/cancel.gguf"), true, 0}, {"B", server.url("/b.gguf"), true, 1}},
         R"({"success":false,"modelId":"m","path":null,"error":"Download cancelled by user","source":null})",
         "download-cancelled ", 1},
        {"every source failed", "m", {{"A", server.url("/bad-a"), true, 0}, {"B", server.url("/bad-b"), true, 1}},
         R"({"success":false,"modelId":"m","path":null,"error":"Failed to download model m after 2 attempts: HTTP error: 404 Not Found","source":null})",
         "download-error ", 4},
        {"no sources", "m", {},
         R"({"success":false,"modelId":"m","path":null,"error":"","source":null})", "download-error ", 0},
        {"unsafe id", "../m", {{"A", server.url("/a.gguf"), true, 0}},
         R"({"success":false,"modelId":"../m","path":null,"error":"Invalid model id: ../m","source":null})",
         "download-error ", 0},
    };
    // Only this id is present; the cases for "m" and "../m" must start without a model.
    present("here");
    // The server's request list grows over the whole loop, so a case's own count is the difference
    // from the size noted after the previous case.
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        auto result = download_model_with_source(context, c.id, c.sources, std::nullopt, true);
        std::string expected = c.result;
        // Only the first marker is replaced, which is enough because a result holds at most one
        // path. The 6 is the length of "<root>".
        if (const auto at = expected.find("<root>"); at != std::string::npos) {
            expected.replace(at, 6, models.models_dir.string());
        }
        EXPECT_EQ(result_json(result), expected);
        EXPECT_EQ(names(sink.events()), c.events);
        EXPECT_EQ(server.requests().size() - seen, c.requests);
        seen = server.requests().size();
        // The registration has to be gone after every outcome; one left behind would keep the id
        // listed as downloading and make the next case's check fail as well.
        EXPECT_TRUE(get_downloading_model_ids(cancels).empty());
        // Holds for the cancelled case too, where part of the body had already arrived when the
        // download stopped.
        EXPECT_FALSE(fs::exists(models.models_dir / "m.tmp"));
    }
    // The sink is cleared at the start of a case, so what remains here belongs to the last one,
    // the refused id.
    EXPECT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].payload, R"({"error":"Invalid model id: ../m","modelId":"../m"})");
    EXPECT_EQ(models.invalidations, 1);  // only the present model
}

TEST_F(DownloadCommandTest, NoSourcesReportsAnEmptyError) {
    auto result = download_model_with_source(context, "m", {}, std::nullopt, std::nullopt);
    // An empty source list is an ordinary failed download: the command returns a value and sends
    // one event, rather than answering with a command error.
    ASSERT_TRUE(result);
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].payload, R"({"error":"","modelId":"m"})");
}

// A present model's path is resolved before any source matters: the first call has no sources and
// the second a URL for which this test starts no server, yet both answer with the path error. It
// comes back as a command error, not as a result with success false.
TEST_F(DownloadCommandTest, PresentModelPathErrorIsTheCommandError) {
    models.present.insert("m");
    models.path_error = "Failed to create models dir";
    EXPECT_EQ(result_json(download_model_with_source(context, "m", {}, std::nullopt, std::nullopt)),
              "command error: Failed to create models dir");
    EXPECT_EQ(result_json(download_model_from_url(context, "m", "http://127.0.0.1:1/x", std::nullopt)),
              "command error: Failed to create models dir");
}

// The counterpart of the present model in WithSourceOutcomes: there the model list is invalidated
// once, while an id known as a language model is answered from its own folder and leaves the count
// at zero.
TEST_F(DownloadCommandTest, PresentLanguageModelLeavesTheCacheAlone) {
    models.llm_ids.insert("llm");
    present("llm", models.llm_dir);
    auto result = download_model_with_source(context, "llm", {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(result && result->success);
    EXPECT_EQ(*result->path, (models.llm_dir / "llm.gguf").string());
    EXPECT_EQ(models.invalidations, 0);
}

TEST_F(DownloadCommandTest, FromUrlOutcomes) {
    HttpServer server = serve();
    struct Case {
        std::string name;
        std::string id;
        std::string path;
        std::optional<std::string> backend;
        std::string result;
        std::vector<std::string> events;  // non-progress events with payloads
        std::size_t requests;
    };
    // A present model answers with the source "local", the other outcomes with "direct". The
    // single URL is tried three times, against two tries for a source in a list. A cancel sends
    // two events: the first with the 2000 bytes received so far, the second with 0.
    const Case cases[] = {
        {"already present", "here", "/a.gguf", "whisper",
         R"({"success":true,"modelId":"here","path":"<root>/here.gguf","error":null,"source":"local"})", {}, 0},
        {"succeeded", "m", "/a.gguf", std::nullopt,
         R"({"success":true,"modelId":"m","path":"<root>/m.gguf","error":null,"source":"direct"})",
         {R"(download-complete {"modelId":"m","path":"<root>/m.gguf"})"}, 1},
        {"failed", "f", "/bad", std::nullopt,
         R"({"success":false,"modelId":"f","path":null,"error":"Failed to download model f after 3 attempts: HTTP error: 404 Not Found","source":"direct"})",
         {R"(download-error {"error":"Failed to download model f after 3 attempts: HTTP error: 404 Not Found","modelId":"f"})"},
         3},
        {"cancelled while the body arrives", "m", "/cancel.gguf", std::nullopt,
         R"({"success":false,"modelId":"m","path":null,"error":"Download cancelled by user: m","source":"direct"})",
         {R"(download-cancelled {"downloaded":2000,"modelId":"m"})", R"(download-cancelled {"downloaded":0,"modelId":"m"})"},
         1},
        {"unsafe id", "a/b", "/a.gguf", std::nullopt,
         R"({"success":false,"modelId":"a/b","path":null,"error":"Invalid model id: a/b","source":"direct"})",
         {R"(download-error {"error":"Invalid model id: a/b","modelId":"a/b"})"}, 0},
    };
    present("here");
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        // The "succeeded" case leaves m.gguf behind, and the later cancelled case uses the same id
        // and must start without it. Removing a file that does not exist is no error, so the line
        // can run for every case.
        fs::remove(models.models_dir / "m.gguf");
        // Used for results and for event payloads. The loop ends because the folder path put in
        // place of a marker does not contain "<root>" itself.
        auto with_root = [&](std::string text) {
            for (auto at = text.find("<root>"); at != std::string::npos; at = text.find("<root>")) {
                text.replace(at, 6, models.models_dir.string());
            }
            return text;
        };
        auto result = download_model_from_url(context, c.id, server.url(c.path), c.backend);
        EXPECT_EQ(result_json(result), with_root(c.result));
        // Unlike names(), this keeps the payloads, so the order, the wording and the byte counts
        // of the events are compared as well.
        std::vector<std::string> events;
        for (const auto& event : sink.events()) {
            if (event.name != "download-progress") events.push_back(event.name + " " + event.payload);
        }
        std::vector<std::string> expected;
        for (const auto& event : c.events) expected.push_back(with_root(event));
        EXPECT_EQ(events, expected);
        EXPECT_EQ(server.requests().size() - seen, c.requests);
        seen = server.requests().size();
        EXPECT_TRUE(get_downloading_model_ids(cancels).empty());
    }
    // The first case passes "whisper" and the presence check gets it unchanged. The later cases
    // pass no backend, and the check is then asked with "tonvera".
    EXPECT_EQ(models.availability_backends.front(), "whisper");
    EXPECT_EQ(models.availability_backends.back(), "tonvera");
    // A download by URL that succeeds does not invalidate the model list here, whereas one from a
    // list of sources does so once.
    EXPECT_EQ(models.invalidations, 0);
}

TEST_F(DownloadCommandTest, AModelReportedPresentWithoutItsFileIsDownloaded) {
    HttpServer server = serve();
    models.present.insert("m");  // a stale report: nothing at models/m.gguf
    auto result = download_model_from_url(context, "m", server.url("/m.gguf"), std::nullopt);
    EXPECT_EQ(result_json(result), R"({"success":true,"modelId":"m","path":")" +
                                       (models.models_dir / "m.gguf").string() + R"(","error":null,"source":"direct"})");
    // The presence report alone is not enough to skip the download: the file is looked for too,
    // and its absence leads to this one request.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(models.invalidations, 1);  // the stale list is not trusted again
}

TEST_F(DownloadCommandTest, LeftoversOfAnEarlierRunAreRemovedAtTheNextDownload) {
    HttpServer server = serve();
    const fs::path temp = models.models_dir / "m.tmp";
    const fs::path staging = models.models_dir / "m.extract_tmp";
    // Creates both kinds of leftover for "m": a partial file and an unpacking folder with
    // something in it. It is a lambda because the first run removes them and the second half needs
    // them again.
    const auto plant = [&] {
        fs::create_directories(staging);
        std::ofstream(temp) << std::string(20000, 'x');
        std::ofstream(staging / "part.gguf") << "part";
    };
    plant();
    // The source answers 404, so nothing new is written over the old files. Their absence
    // afterwards comes from the cleanup and not from a finished download.
    auto failed = download_model_with_source(context, "m", {{"A", server.url("/bad"), true, 0}}, std::nullopt, true);
    ASSERT_TRUE(failed && !failed->success);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(staging));

    // Not while the same model is downloading: the files may be that download's.
    plant();
    // Registering the id by hand is enough to make it count as downloading; no transfer runs. The
    // next call fails on its 404 too, so the only difference from the first half is this entry.
    const auto running = cancels.register_download("m");
    auto second = download_model_from_url(context, "m", server.url("/bad"), std::nullopt);
    ASSERT_TRUE(second && !second->success);
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_TRUE(fs::exists(staging / "part.gguf"));
}

TEST_F(DownloadCommandTest, CancellingAnIdThatIsNotDownloadingChangesNothing) {
    // An unknown id answers false, and asking for it must not create an entry, which the next line
    // checks.
    EXPECT_FALSE(cancel_model_download(cancels, "nothing"));
    EXPECT_TRUE(get_downloading_model_ids(cancels).empty());
}

// The commands over the real resolver, model folders and model list cache.
class DownloadOnRealFoldersTest : public test_support::ModelTreeTest {
protected:
    // The cache has to be declared before locations, which is built from it, and context after
    // everything it is given, since these initialisers run in order of declaration.
    std::shared_ptr<locks::Mutex<config::AsrModelsCache>> cache =
        std::make_shared<locks::Mutex<config::AsrModelsCache>>();
    utils::downloader::CachedModelLocations locations{cache};
    test_support::RecordingSink sink;
    config::DownloadCancelManager cancels;
    DownloadContext context{sink, locations, cancels, test_support::quick_download_settings()};
};

TEST_F(DownloadOnRealFoldersTest, APresentModelAnswersTheFileThatIsThere) {
    // Answers 404 to any request, so a lookup that wrongly went on to download would fail its case
    // as well as the check for no requests after the loop.
    HttpServer server([](const HttpRequest&) { return HttpResponse{.status = 404, .reason = "Not Found"}; });
    const fs::path f16 = gguf(models_ / "Qwen3-ASR-1.7B-F16.gguf");
    const fs::path q5 = gguf(models_ / "Qwen3-ASR-1.7B-Q5_K_M.gguf");
    const fs::path deep = gguf(custom_ / "a" / "b" / "Deep-Q8_0.gguf");
    // Makes the custom folder part of the search; the two "Deep" ids resolve to a file below it.
    write_settings({custom_.string()});
    struct Case {
        std::string id;
        fs::path file;
    };
    // Ids match regardless of letter case. An id without a quantisation takes a file that is
    // there, here F16, while one that names a quantisation gets exactly that file:
    // "Qwen3-ASR-1.7B-q5_k_m" leads to the Q5_K_M file although F16 is present too.
    const Case cases[] = {
        {"Qwen3-ASR-1.7B", f16},         // the catalogue's default quantisation (Q8_0) is not there
        {"qwen3-asr-1.7b", f16},         {"Qwen3-ASR-1.7B-q5_k_m", q5},
        {"Deep-Q8_0", deep},             // two folders down in a custom folder
        {"Deep", deep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The beginning is shared by both commands; they differ in the end, where one reports a
        // null source and the other "local". The id comes back as it was asked for, in the
        // caller's letter case.
        const std::string expected = R"({"success":true,"modelId":")" + c.id + R"(","path":")" + c.file.string();
        EXPECT_EQ(result_json(download_model_with_source(context, c.id, {{"A", server.url("/a.gguf"), true, 0}},
                                                         std::nullopt, std::nullopt)),
                  expected + R"(","error":null,"source":null})");
        EXPECT_EQ(result_json(download_model_from_url(context, c.id, server.url("/a.gguf"), std::nullopt)),
                  expected + R"(","error":null,"source":"local"})");
        // The storage path command must name the same file as the download commands, because the
        // page removes a model by that path.
        EXPECT_EQ(commands::model_path::get_model_storage_path_cmd(c.id, std::nullopt).value(), c.file.string());
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sink.events().empty());

    // Removing what the storage path names (as the model page does) removes the model.
    fs::remove(commands::model_path::get_model_storage_path_cmd("Deep", std::nullopt).value());
    EXPECT_FALSE(utils::downloader::check_model_available_with_cache("Deep", std::nullopt, nullptr));
}

// An id that names a quantisation is not satisfied by another one of the same model. F16 alone
// would answer the plain "Qwen3-ASR-1.7B", but the request for Q8_0 goes to the server and gets a
// file of its own.
TEST_F(DownloadOnRealFoldersTest, AnAbsentQuantisationIsDownloadedBesideThePresentOne) {
    gguf(models_ / "Qwen3-ASR-1.7B-F16.gguf");
    HttpServer server([](const HttpRequest&) { return HttpResponse{.body = std::string(4096, 'q')}; });
    auto result = download_model_from_url(context, "Qwen3-ASR-1.7B-Q8_0", server.url("/q.gguf"), std::nullopt);
    ASSERT_TRUE(result && result->success) << result_json(result);
    EXPECT_EQ(*result->path, (models_ / "Qwen3-ASR-1.7B-Q8_0.gguf").string());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadOnRealFoldersTest, AZipModelIsListedOnceDownloaded) {
    const fs::path work = home_ / "zip-src";
    test_support::GgufWriter writer;
    writer.set_string("general.name", "zipped");
    writer.set_string("general.description", std::string(4000, 'd'));
    fs::create_directories(work / "wrap");
    ASSERT_TRUE(writer.write((work / "wrap" / "weights.gguf").string()));
    std::ofstream(work / "wrap" / "README.md") << "read me";
    // Runs inside the work folder so that entries begin with wrap/ and not with an absolute path.
    // -0 stores without compressing, -q keeps zip quiet and -r takes in the folder's contents. The
    // test needs the zip program; without it the status is not 0 and the test stops here.
    ASSERT_EQ(std::system(("cd '" + work.string() + "' && zip -0qr model.zip wrap").c_str()), 0);
    std::ifstream in(work / "model.zip", std::ios::binary);
    const std::string archive{std::istreambuf_iterator<char>(in), {}};
    // The handler refers to archive, which is declared first and therefore destroyed after the
    // server.
    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = archive}; });

    auto result = download_model_from_url(context, "Zipped-Q8_0", server.url("/zipped.zip"), std::nullopt);
    // The model sits in the archive as wrap/weights.gguf, but it is stored directly in the models
    // folder under the requested id.
    const fs::path model = models_ / "Zipped-Q8_0.gguf";
    ASSERT_TRUE(result && result->success) << result_json(result);
    EXPECT_EQ(*result->path, model.string());
    EXPECT_TRUE(fs::is_regular_file(model));
    const auto listed = presets::asr_scanner::scan_available_asr_models();
    // One entry means that neither the README nor anything left from unpacking shows up as a
    // model. The listing gives the id as "zipped", while the availability check below accepts the
    // id as it was requested, with its quantisation.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "zipped");
    EXPECT_EQ(listed[0].path, model.string());
    EXPECT_TRUE(locations.check_model_available_with_cache("Zipped-Q8_0", "tonvera"));
}

TEST(DownloadCommandArgs, ReadTheCamelCaseKeys) {
    auto with_source = json::from_text<DownloadWithSourceArgs>(
        R"({"modelId":"m","sources":[{"name":"A","url":"u","isChinaAccessible":false,"priority":2}],"preferChina":true})");
    ASSERT_TRUE(with_source) << with_source.error();
    EXPECT_EQ(with_source->model_id, "m");
    // Compares whole entries, so the values stand in the struct's order: name, url, accessibility,
    // priority.
    EXPECT_EQ(with_source->sources, (std::vector<DownloadSourceInfo>{{"A", "u", false, 2}}));
    EXPECT_EQ(with_source->prefer_china, true);
    // A key left out reads as no value, and so does an explicit null, as the backend below shows.
    EXPECT_FALSE(with_source->preferred_source);

    auto from_url = json::from_text<DownloadFromUrlArgs>(R"({"modelId":"m","url":"u","backend":null})");
    ASSERT_TRUE(from_url) << from_url.error();
    EXPECT_FALSE(from_url->backend);
    // The text is two characters long, so column 2 is its closing brace, where the missing key is
    // noticed.
    EXPECT_EQ(json::from_text<ModelIdArgs>("{}").error(), "missing field `modelId` at line 1 column 2");
}

TEST(DownloadCancelManager, FlagsOutliveTheirEntries) {
    config::DownloadCancelManager cancels;
    // Registering the same id twice hands out two separate flags, and the entry then belongs to
    // the second.
    const auto first = cancels.register_download("m");
    const auto second = cancels.register_download("m");
    EXPECT_NE(first, second);
    cancels.register_download("other");
    auto ids = cancels.get_downloading_models();
    // The manager's order is not part of what is checked, so the ids are sorted before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"m", "other"}));

    EXPECT_TRUE(cancels.cancel_download("m"));
    EXPECT_FALSE(first->load());  // a replaced registration no longer hears cancels
    EXPECT_TRUE(second->load());
    cancels.finish_download("m");
    // Finishing an id that has no entry any more must do nothing, in particular not touch "other".
    cancels.finish_download("m");
    // The handle keeps the flag alive and set after the entry is gone, so a download that still
    // holds it can see the cancel. A new cancel finds no entry and answers false.
    EXPECT_TRUE(second->load());
    EXPECT_FALSE(cancels.cancel_download("m"));
    EXPECT_EQ(cancels.get_downloading_models(), std::vector<std::string>{"other"});
}

}  // namespace
