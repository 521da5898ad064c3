/*
 * Makes audio files for tests by building an ffmpeg command line, running it as a child process
 * and waiting for it to end, and joins existing files byte by byte. Both functions write to
 * temp_path(name) and return that path, so a joined file can be made from earlier results.
 */
#include "support/ffmpeg_fixture.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "support/gguf_writer.h"

extern char** environ;

namespace test_support {

std::string sine_file(const std::string& name, uint32_t rate, double seconds, const std::vector<double>& amplitudes,
                      const std::string& layout, const std::vector<std::string>& output_options) {
    std::string expressions;
    for (double amplitude : amplitudes) {
        if (!expressions.empty()) expressions += '|';
        // One expression per channel, separated by '|': amplitudes 0.5 and 0.25 give
        // "0.500000*sin(2*PI*1000*t)|0.250000*sin(2*PI*1000*t)".
        expressions += std::to_string(amplitude) + "*sin(2*PI*1000*t)";
    }
    const std::string path = temp_path(name);
    std::vector<std::string> words = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                      "-i",
                                      "aevalsrc=exprs=" + expressions + ":s=" + std::to_string(rate) +
                                          ":d=" + std::to_string(seconds) + ":c=" + layout};
    words.insert(words.end(), output_options.begin(), output_options.end());
    words.push_back(path);
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change from here until the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawnp returns the error number itself, hence strerror(code) and not errno.
    if (int code = posix_spawnp(&child, "ffmpeg", nullptr, nullptr, argv.data(), environ); code != 0) {
        ADD_FAILURE() << "ffmpeg cannot start (scripts/setup.sh installs it): " << std::strerror(code);
        return "";
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "ffmpeg failed to make " << name;
        return "";
    }
    return path;
}

std::string join_files(const std::string& name, const std::vector<std::string>& parts) {
    std::vector<uint8_t> joined;
    for (const std::string& part : parts) {
        const std::vector<uint8_t> bytes = read_bytes(part);
        joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    const std::string path = temp_path(name);
    write_bytes(path, joined);
    return path;
}

}  // namespace test_support
