/*
 * Checks the log file sink and the installation of the outputs shared by the process's loggers.
 * The file sink admits records by a global level that it consults for each record, and starts the
 * file over when a record would pass the size limit. Installing gives every logger, including
 * earlier ones, a filtered console output and the file. Since loggers and the file level are
 * global to the process, each test first makes a snapshot object that puts them back at its end.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "logging/log_settings.h"
#include "support/file_log_level.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "utils/file.h"

namespace fs = std::filesystem;
using log_settings::FILE_LOG_LEVEL;
using log_settings::LogLevel;

namespace {

// Puts the process's loggers back as they were: the default logger, the
// outputs and level of every registered logger, the file log level;
// loggers made meanwhile are dropped. The test starts at the default file
// log level.
class LoggerSnapshot {
public:
    LoggerSnapshot() : default_(spdlog::default_logger()) {
        // The sink list is copied, because installing outputs changes the loggers in place.
        spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& logger) {
            saved_[logger->name()] = {logger, logger->sinks(), logger->level()};
        });
        FILE_LOG_LEVEL.store(LogLevel());
    }
    ~LoggerSnapshot() {
        // Names are collected first and dropped afterwards: spdlog holds its registry lock during
        // apply_all, and drop takes the same lock, so dropping inside the callback would deadlock.
        std::vector<std::string> added;
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
            if (!saved_.contains(logger->name())) added.push_back(logger->name());
        });
        for (const std::string& name : added) spdlog::drop(name);
        spdlog::set_default_logger(default_);
        for (auto& [name, entry] : saved_) {
            // The saved pointer leads to the same logger object, so code that kept a reference to
            // it sees the old outputs again as well.
            entry.logger->sinks() = entry.sinks;
            entry.logger->set_level(entry.level);
        }
    }
    LoggerSnapshot(const LoggerSnapshot&) = delete;
    LoggerSnapshot& operator=(const LoggerSnapshot&) = delete;

private:
    struct Entry {
        std::shared_ptr<spdlog::logger> logger;
        std::vector<spdlog::sink_ptr> sinks;
        spdlog::level::level_enum level;
    };
    // Declared first, so it is constructed before the constructor body stores the default level,
    // and destroyed after everything else.
    test_support::FileLogLevelGuard level_;
    std::shared_ptr<spdlog::logger> default_;
    std::map<std::string, Entry> saved_;
};

// A read failure becomes text in angle brackets, so the comparison in the caller fails and shows
// the reason.
std::string read_text(const fs::path& path) {
    auto text = utils::read_file(path);
    return text ? *text : "<" + text.error() + ">";
}

std::shared_ptr<spdlog::logger> file_logger(const fs::path& path, const char* pattern) {
    auto sink = logging::make_file_sink(path);
    EXPECT_TRUE(sink) << sink.error();
    (*sink)->set_pattern(pattern);
    auto logger = std::make_shared<spdlog::logger>("file-test", *sink);
    // The logger itself lets everything through, which leaves the file level as the only thing
    // that can hold a record back.
    logger->set_level(spdlog::level::trace);
    return logger;
}

TEST(FileLogTest, PassesWhatTheFileLevelAdmits) {
    LoggerSnapshot restore;
    struct Case {
        LogLevel level;
        std::string expected;
    };
    const Case cases[] = {
        {LogLevel::Warn, "warning w\nerror e\ncritical c\n"},
        {LogLevel::Trace, "trace t\ndebug d\ninfo i\nwarning w\nerror e\ncritical c\n"},
        {LogLevel::Error, "error e\ncritical c\n"},
    };
    for (const Case& c : cases) {
        // Each level gets a file of its own, since the sink appends to a file that already exists.
        const fs::path path = fs::path(test_support::temp_dir()) / (std::string(c.level.name()) + ".log");
        FILE_LOG_LEVEL.store(c.level);
        const auto logger = file_logger(path, "%l %v");
        logger->trace("t");
        logger->debug("d");
        logger->info("i");
        logger->warn("w");
        logger->error("e");
        logger->critical("c");
        // Read while the logger is still open and without a flush, so records must reach the file
        // as they are logged.
        EXPECT_EQ(read_text(path), c.expected) << c.level.name();
    }
}

TEST(FileLogTest, FollowsTheLevelAtEachRecord) {
    LoggerSnapshot restore;
    const fs::path path = fs::path(test_support::temp_dir()) / "tiloma.log";
    const auto logger = file_logger(path, "%v");
    logger->debug("hidden");
    // The level changes after the sink was made. At the default of info the first debug record is
    // lost; the second passes through the same sink.
    FILE_LOG_LEVEL.store(LogLevel::Debug);
    logger->debug("shown");
    EXPECT_EQ(read_text(path), "shown\n");
}

TEST(FileLogTest, StartsAgainBeforePassingTheLimit) {
    LoggerSnapshot restore;
    const fs::path folder = fs::path(test_support::temp_dir()) / "logs";
    fs::create_directories(folder);
    const fs::path path = folder / "tiloma.log";
    {
        std::ofstream(path) << "earlier run\n";
    }
    const auto logger = file_logger(path, "%v");
    // The numbers are bytes: 12 for "earlier run\n", 4 for "abc\n" and 1 for the filler's own
    // newline. The filler thus ends 4 bytes below the limit, and "abc" fills it exactly.
    const std::string filler(logging::kMaxLogFileBytes - 12 - 4 - 1, 'x');
    logger->info("{}", filler);  // appended after the earlier line
    logger->info("abc");         // exactly at the limit: still kept
    EXPECT_EQ(fs::file_size(path), logging::kMaxLogFileBytes);
    logger->info("d");  // would pass it
    // The two bytes of "d\n" would exceed the limit, so the old content is gone and the record
    // stands alone.
    EXPECT_EQ(read_text(path), "d\n");
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename());
    // Starting over leaves no renamed copy of the old log beside the new one.
    EXPECT_EQ(files, std::vector<fs::path>{"tiloma.log"});

    // A record larger than the limit still goes into a fresh file.
    logger->info("{}", std::string(logging::kMaxLogFileBytes + 10, 'y'));
    // 10 bytes over the limit plus the newline make 11; the record is neither cut nor refused.
    EXPECT_EQ(fs::file_size(path), logging::kMaxLogFileBytes + 11);
}

TEST(LoggingInstallTest, EveryLoggerWritesToBothOutputsWithItsTarget) {
    LoggerSnapshot restore;
    const auto early = logging::logger("early::module");  // made before the outputs exist
    const fs::path path = fs::path(test_support::temp_dir()) / "tiloma.log";
    std::ostringstream console_text;
    auto output = std::make_shared<spdlog::sinks::ostream_sink_mt>(console_text);
    output->set_pattern("%n %l %v");
    auto file = logging::make_file_sink(path);
    ASSERT_TRUE(file) << file.error();
    (*file)->set_pattern("%n %l %v");
    // The console takes warnings and above, plus debug from audio::capture, while the file follows
    // its own level, info by default. So "device opened" reaches only the console, "started" only
    // the file, and the other two reach both.
    logging::install(logging::make_console_sink(logging::ConsoleFilter::parse("warn,audio::capture=debug"), output),
                     *file);

    logging::logger("audio::capture")->debug("device opened");
    spdlog::info("started");
    spdlog::warn("slow");
    early->error("failed");
    // Asking for the same target again returns the registered logger, not a second one.
    EXPECT_EQ(logging::logger("audio::capture"), spdlog::get("audio::capture"));

    EXPECT_EQ(console_text.str(), "audio::capture debug device opened\ntiloma warning slow\nearly::module error failed\n");
    EXPECT_EQ(read_text(path), "tiloma info started\ntiloma warning slow\nearly::module error failed\n");
}

TEST(LoggingInstallTest, OpensTheLogInTheLogsFolder) {
    LoggerSnapshot restore;
    // The test does not create this folder or those below it; finding the record shows that
    // installing did.
    const fs::path home = fs::path(test_support::temp_dir()) / "config";
    test_support::ScopedEnv env("XDG_CONFIG_HOME", home.c_str());
    ASSERT_TRUE(logging::install(logging::ConsoleFilter::parse("off")));
    FILE_LOG_LEVEL.store(LogLevel::Error);
    spdlog::error("stored");
    // Only the tail of the line is searched for, so what stands before the level is left open.
    EXPECT_NE(read_text(home / "tiloma" / "User Data" / "logs" / "tiloma.log").find("[error] tiloma: stored\n"),
              std::string::npos);
}

TEST(LoggingInstallTest, Failures) {
    LoggerSnapshot restore;
    // A regular file where a folder is expected: nothing can be created or opened below it, which
    // gives "Not a directory" in both cases.
    const fs::path blocker = fs::path(test_support::temp_dir()) / "file";
    std::ofstream(blocker) << "x";
    {
        test_support::ScopedEnv env("XDG_CONFIG_HOME", blocker.c_str());
        const auto installed = logging::install(logging::ConsoleFilter());
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "Failed to get logs directory: 创建目录失败: Not a directory");
    }
    const auto sink = logging::make_file_sink(blocker / "tiloma.log");
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(), "Failed to open log file: Not a directory");
}

}  // namespace
