#include "downloads/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "src/downloads/fake_locations.h"
#include "support/gguf_writer.h"
#include "support/http_server.h"
#include "support/recording_sink.h"

namespace fs = std::filesystem;
using namespace utils::downloader;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

namespace {

std::string model_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

const std::string* header(const HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key == name) return &value;
    }
    return nullptr;
}

class DownloadTest : public ::testing::Test {
protected:
    DownloadTest()
        : root(test_support::temp_dir()),
          models(root / "models", root / "llm_models"),
          context{sink, models, cancels, test_support::quick_download_settings()} {}

    utils::Result<fs::path> fetch(std::string_view url, std::uint32_t attempts = 1,
                           const config::CancelFlag& cancel = nullptr, std::string_view id = "m") {
        return download_with_retry(context, id, url, std::string("Hub"), attempts, cancel);
    }

    fs::path root;
    test_support::RecordingSink sink;
    test_support::FakeLocations models;
    config::DownloadCancelManager cancels;
    DownloadContext context;
};

TEST(DownloadHelpers, PlainNames) {
    struct Case {
        std::string_view name;
        bool plain;
    };
    const Case cases[] = {
        {"sensevoice-small-Q8_0", true}, {"a..b", true}, {"", false},       {".", false},
        {"..", false},                   {"../x", false}, {"a/b", false},   {"a\\b", false},
        {std::string_view("a\0b", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_plain_name(c.name), c.plain) << c.name;
}

TEST(DownloadHelpers, SourceOrderByReachabilityThenPriority) {
    const std::vector<DownloadSourceInfo> sources = {
        {"A", "a", true, 1}, {"B", "b", false, 0}, {"C", "c", true, 0}, {"D", "d", true, 0}};
    auto names = [](const std::vector<DownloadSourceInfo>& ordered) {
        std::string out;
        for (const auto& source : ordered) out += source.name;
        return out;
    };
    EXPECT_EQ(names(order_sources(sources, true)), "CDAB");
    EXPECT_EQ(names(order_sources(sources, false)), "BCDA");
}

TEST(DownloadHelpers, PercentageAndProgressSteps) {
    struct Case {
        std::uint64_t written, total;
        std::uint8_t percentage;
    };
    const Case cases[] = {{0, 0, 0},      {500, 0, 0},    {1, 3, 33},     {2, 3, 66},
                          {999, 1000, 99}, {1000, 1000, 100}, {5000, 1000, 255}, {3000, 1000, 255},
                          {2549, 1000, 254}};
    for (const Case& c : cases) EXPECT_EQ(progress_percentage(c.written, c.total), c.percentage) << c.written;

    struct Step {
        std::uint8_t percentage, last;
        bool due;
    };
    const Step steps[] = {{4, 0, false}, {5, 0, true},   {9, 5, false}, {10, 5, true},
                          {100, 3, true}, {100, 100, true}, {0, 0, false}};
    for (const Step& s : steps) EXPECT_EQ(progress_due(s.percentage, s.last), s.due) << int(s.percentage);
}

TEST(DownloadHelpers, TemporaryAndStagingNames) {
    EXPECT_EQ(temp_path("/m/abc.gguf"), fs::path("/m/abc.tmp"));
    EXPECT_EQ(temp_path("/m/abc"), fs::path("/m/abc.tmp"));
    EXPECT_EQ(temp_path("/m/model-v1.5"), fs::path("/m/model-v1.tmp"));
    EXPECT_EQ(staging_path("/m/abc.gguf"), fs::path("/m/abc.extract_tmp"));
    EXPECT_EQ(staging_path("/m/abc"), fs::path("/m/abc.extract_tmp"));
}

TEST(DownloadHelpers, ResultAndProgressJson) {
    const DownloadResult result{true, "m", "/x/m.gguf", std::nullopt, "Hub"};
    EXPECT_EQ(json::to_compact(result),
              R"({"success":true,"modelId":"m","path":"/x/m.gguf","error":null,"source":"Hub"})");
    const DownloadProgress progress{"m", 10, 0, 0, 0.0, std::nullopt};
    EXPECT_EQ(json::to_compact(progress),
              R"({"modelId":"m","downloaded":10,"total":0,"percentage":0,"speed":0.0,"source":null})");
    auto source = json::from_text<DownloadSourceInfo>(R"({"name":"H","url":"u","isChinaAccessible":true,"priority":3})");
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(*source, (DownloadSourceInfo{"H", "u", true, 3}));
}

TEST_F(DownloadTest, SavesTheFileWithExactHeadersAndProgressUpTo100) {
    const std::string body = model_bytes(64 * 1024);
    HttpServer server([&](const HttpRequest&) {
        HttpResponse response;
        response.body = body;
        response.piece = 1024;
        response.after_piece = [](std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
        return response;
    });
    auto path = fetch(server.url("/files/m-Q8_0.gguf"));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, models.models_dir / "m.gguf");
    EXPECT_EQ(read_file(*path), body);
    EXPECT_FALSE(fs::exists(models.models_dir / "m.tmp"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/files/m-Q8_0.gguf");
    std::vector<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding"}));
    EXPECT_EQ(*header(requests[0], "User-Agent"), std::string(kUserAgent));
    EXPECT_EQ(*header(requests[0], "Accept"), "*/*");
    EXPECT_EQ(*header(requests[0], "Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
    EXPECT_EQ(*header(requests[0], "Accept-Encoding"), "identity");

    const auto events = sink.events();
    ASSERT_GE(events.size(), 2u);
    int last = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i].name, "download-progress");
        auto payload = json::parse(events[i].payload);
        ASSERT_TRUE(payload);
        const auto& members = payload->as_object();
        ASSERT_EQ(members.size(), 6u);
        EXPECT_EQ(members[0].key, "modelId");
        EXPECT_EQ(members[2].value.as_unsigned(), body.size());
        EXPECT_EQ(members[5].value.as_string(), "Hub");
        const int percentage = static_cast<int>(members[3].value.as_unsigned());
        EXPECT_TRUE(percentage >= last + 5 || percentage == 100) << percentage << " after " << last;
        EXPECT_EQ(percentage, progress_percentage(members[1].value.as_unsigned(), body.size()));
        last = percentage;
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(events.back().name, "download-complete");
    EXPECT_EQ(events.back().payload, R"({"modelId":"m","path":")" + path->string() + R"("})");
}

TEST_F(DownloadTest, NoContentLengthSendsNoProgressButCompletes) {
    HttpServer server([&](const HttpRequest&) {
        HttpResponse response;
        response.body = model_bytes(8000);
        response.content_length = false;
        return response;
    });
    auto path = fetch(server.url("/m.gguf"));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::file_size(*path), 8000u);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "download-complete");
}

TEST_F(DownloadTest, ProgressEmitFailureDoesNotStopTheDownload) {
    sink.fail_every_emit();
    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = model_bytes(4096)}; });
    auto path = fetch(server.url("/m.gguf"));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::file_size(*path), 4096u);
}

TEST_F(DownloadTest, RejectedBodiesAreDeletedAndRetried) {
    struct Case {
        std::string name;
        HttpResponse response;
        std::string error;
    };
    std::string html = "  <!DOCTYPE html><html>" + std::string(5000, ' ') + "</html>";
    const Case cases[] = {
        {"too small", HttpResponse{.body = std::string(600, 'x')},
         "Downloaded file is too small (600 bytes). This may be an HTML page instead of the actual model file. "
         "Please check the download URL."},
        {"html", HttpResponse{.body = html},
         "Downloaded file appears to be an HTML page, not a model file. Please check if the download URL is "
         "correct: "},
        {"upper-case head tag", HttpResponse{.body = "<HEAD>" + model_bytes(3000)},
         "Downloaded file appears to be an HTML page"},
        {"not found", HttpResponse{.status = 404, .reason = "Not Found", .body = "missing"}, "HTTP error: 404 Not Found"},
        {"odd status", HttpResponse{.status = 599, .reason = "Odd Thing", .body = ""}, "HTTP error: 599 Odd Thing"},
        {"cut short", HttpResponse{.body = model_bytes(50000), .send_limit = 20000}, "Download error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server([&](const HttpRequest&) { return c.response; });
        const std::string url = server.url("/m.gguf");
        auto path = fetch(url, 3);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().rfind("Failed to download model m after 3 attempts: " + c.error, 0), 0u)
            << path.error();
        EXPECT_EQ(server.requests().size(), 3u);
        EXPECT_FALSE(fs::exists(models.models_dir / "m.gguf"));
        if (c.name != "cut short") {
            EXPECT_FALSE(fs::exists(models.models_dir / "m.tmp"));
        }
    }
}

TEST_F(DownloadTest, SizeOtherThanTheCataloguesIsRefused) {
    models.sizes["m"] = 5000;
    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = model_bytes(4000)}; });
    auto path = fetch(server.url("/m.gguf"));
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().find("Downloaded file size (4000 bytes) does not match the expected size (5000 bytes)"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(models.models_dir / "m.gguf"));
    EXPECT_FALSE(fs::exists(models.models_dir / "m.tmp"));

    models.sizes["m"] = 4000;
    EXPECT_TRUE(fetch(server.url("/m.gguf")));
}

TEST_F(DownloadTest, CutShortBodyKeepsNeitherModelNorTemporaryFile) {
    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = model_bytes(50000), .send_limit = 30000}; });
    auto path = fetch(server.url("/m.gguf"), 2);
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().find("Download error: "), std::string::npos);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(fs::exists(models.models_dir / "m.gguf"));
    EXPECT_FALSE(fs::exists(models.models_dir / "m.tmp"));
}

TEST_F(DownloadTest, ACancelAfterAFailedAttemptRemovesItsTemporaryFile) {
    auto cancel = cancels.register_download("m");
    HttpServer server([&](const HttpRequest&) {
        HttpResponse response{.body = model_bytes(20000), .piece = 2000};
        response.after_piece = [&](std::size_t sent) {
            if (sent != 2000) return;
            // The first piece is on disk; cancel while the body stalls past the read time-out.
            EXPECT_TRUE(sink.wait_for("download-progress", std::chrono::seconds(5)));
            cancel->store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        };
        return response;
    });
    auto path = fetch(server.url("/m.gguf"), 3, cancel);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "Download cancelled by user: m");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(sink.named("download-cancelled").empty());  // seen between attempts, not in the body
    EXPECT_FALSE(fs::exists(models.models_dir / "m.tmp"));
}

TEST_F(DownloadTest, StalledBodyHitsTheReadTimeout) {
    HttpServer server([&](const HttpRequest&) {
        HttpResponse response{.body = model_bytes(8000), .piece = 2000};
        response.after_piece = [](std::size_t sent) {
            if (sent == 2000) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        };
        return response;
    });
    auto path = fetch(server.url("/m.gguf"));
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().find("Download error: read timed out"), std::string::npos) << path.error();
    EXPECT_FALSE(fs::exists(models.models_dir / "m.tmp"));
    EXPECT_FALSE(fs::exists(models.models_dir / "m.gguf"));
}

TEST_F(DownloadTest, SilentServerHitsTheReadTimeoutBeforeTheHead) {
    HttpServer server([&](const HttpRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return HttpResponse{.body = model_bytes(2048)};
    });
    auto path = fetch(server.url("/m.gguf"));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "Failed to download model m after 1 attempts: Failed to start download: read timed out");
}

TEST_F(DownloadTest, FollowsRedirects) {
    HttpServer server([&](const HttpRequest& request) {
        if (request.path == "/old") {
            return HttpResponse{.status = 302, .reason = "Found", .headers = {{"Location", "/new.gguf"}}, .body = "moved"};
        }
        return HttpResponse{.body = model_bytes(2048)};
    });
    auto path = fetch(server.url("/old"));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::file_size(*path), 2048u);
}

TEST_F(DownloadTest, UnreachableAndNonHttpUrlsFailToStart) {
    // A port nobody listens on: take one from a server that has stopped.
    int closed_port = 0;
    {
        HttpServer server([](const HttpRequest&) { return HttpResponse{}; });
        closed_port = server.port();
    }
    for (const std::string& url : std::vector<std::string>{"http://127.0.0.1:" + std::to_string(closed_port) + "/m.gguf",
                                  "file:///etc/hostname", "not a url"}) {
        auto path = fetch(url);
        ASSERT_FALSE(path);
        EXPECT_NE(path.error().find("Failed to start download: "), std::string::npos) << path.error();
    }
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(DownloadTest, TargetResolutionErrorIsTheAttemptsError) {
    models.path_error = "Failed to get models dir";
    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = model_bytes(2048)}; });
    auto path = fetch(server.url("/m.gguf"));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "Failed to download model m after 1 attempts: Failed to get models dir");
}

TEST_F(DownloadTest, LanguageModelsGoToTheLanguageModelFolder) {
    models.llm_ids.insert("qwen-llm");
    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = model_bytes(2048)}; });
    auto path = fetch(server.url("/q.gguf"), 1, nullptr, "qwen-llm");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, models.llm_dir / "qwen-llm.gguf");
}

TEST_F(DownloadTest, CancelBeforeAnAttemptSendsNothing) {
    auto cancel = cancels.register_download("m");
    cancel->store(true);
    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = model_bytes(2048)}; });
    auto path = fetch(server.url("/m.gguf"), 3, cancel);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "Download cancelled by user: m");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(DownloadTest, CancelMidBodyEmitsTheCountAndRemovesTheTemporaryFile) {
    auto cancel = cancels.register_download("m");
    HttpServer server([&](const HttpRequest&) {
        HttpResponse response;
        response.body = model_bytes(100 * 1024);
        response.piece = 10 * 1024;
        response.after_piece = [&](std::size_t sent) {
            if (sent != 10 * 1024) return;
            // The first piece is written once its progress event is out.
            EXPECT_TRUE(sink.wait_for("download-progress", std::chrono::seconds(5)));
            EXPECT_TRUE(cancels.cancel_download("m"));
        };
        return response;
    });
    auto path = fetch(server.url("/m.gguf"), 3, cancel);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "Download cancelled by user: m");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(models.models_dir / "m.tmp"));
    EXPECT_FALSE(fs::exists(models.models_dir / "m.gguf"));
    const auto cancelled = sink.named("download-cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].payload, R"({"downloaded":10240,"modelId":"m"})");
}

TEST_F(DownloadTest, ZipUrlsInAnyCaseHaveTheirModelFileUnpackedAsTheTarget) {
    const fs::path work = root / "zip-src";
    fs::create_directories(work / "m");
    std::ofstream(work / "m" / "encoder.gguf") << model_bytes(3000);
    std::ofstream(work / "m" / "tokens.txt") << "a b c";
    ASSERT_EQ(std::system(("cd '" + work.string() + "' && zip -0qr model.zip m").c_str()), 0);
    const std::string archive = read_file(work / "model.zip");
    models.sizes["m"] = 1;  // the catalogue's size is the model file's, not the archive's

    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = archive}; });
    auto path = fetch(server.url("/m.ZIP"));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, models.models_dir / "m.gguf");
    EXPECT_TRUE(fs::is_regular_file(*path));
    EXPECT_EQ(read_file(*path), model_bytes(3000));
    EXPECT_FALSE(fs::exists(models.models_dir / "m.tmp"));
    EXPECT_FALSE(fs::exists(models.models_dir / "m.extract_tmp"));
    EXPECT_EQ(sink.events().back().name, "download-complete");
    EXPECT_EQ(sink.events().back().payload,
              R"({"modelId":"m","path":")" + (models.models_dir / "m.gguf").string() + R"("})");
}

TEST_F(DownloadTest, AZipWithoutAModelFileIsRefusedBeforeSuccess) {
    const fs::path work = root / "zip-src";
    fs::create_directories(work);
    std::ofstream(work / "notes.txt") << model_bytes(3000);
    ASSERT_EQ(std::system(("cd '" + work.string() + "' && zip -0q notes.zip notes.txt").c_str()), 0);
    const std::string archive = read_file(work / "notes.zip");
    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = archive}; });
    auto path = fetch(server.url("/m.zip"));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "Failed to download model m after 1 attempts: Failed to extract zip file: The archive "
                            "holds no model file (a .gguf or .bin file)");
    EXPECT_TRUE(sink.named("download-complete").empty());
    EXPECT_FALSE(fs::exists(models.models_dir / "m.gguf"));
    EXPECT_FALSE(fs::exists(models.models_dir / "m.tmp"));
    EXPECT_FALSE(fs::exists(models.models_dir / "m.extract_tmp"));
}

TEST_F(DownloadTest, ZipWithAQueryIsSavedAsAFile) {
    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = model_bytes(2048)}; });
    auto path = fetch(server.url("/m.zip?download=1"));
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST_F(DownloadTest, BrokenArchiveFailsTheAttemptAndIsDeleted) {
    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = model_bytes(4096)}; });
    auto path = fetch(server.url("/m.zip"));
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().find("Failed to extract zip file: Failed to read zip archive: "), std::string::npos)
        << path.error();
    EXPECT_FALSE(fs::exists(models.models_dir / "m.tmp"));
}

}  // namespace

namespace {

TEST(DownloadHelpers, CatalogueFileSizeOfTheUrlsFile) {
    struct Case {
        std::string_view id, url;
        std::optional<std::uint64_t> size;
    };
    const Case cases[] = {
        {"sensevoice-small", "https://hub/x/sensevoice-small-Q8_0.gguf", 252684608},
        {"SenseVoice-Small-Q5_K_M", "https://hub/x/sensevoice-small-Q5_K_M.gguf?download=true", 172474880},
        {"sensevoice-small", "https://hub/x/other.gguf", std::nullopt},
        {"unknown-model", "https://hub/x/sensevoice-small-Q8_0.gguf", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(catalogue_file_size(c.id, c.url), c.size) << c.id << " " << c.url;
}

}  // namespace
