// Small helpers shared by the timing drivers: argument lists, the clock,
// peak memory, min / median of repeated runs and a speech-like signal.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// "1,2,8" -> {1, 2, 8}.
inline std::vector<int> parse_list(const char* text) {
    std::vector<int> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Starts a new peak-RSS window (Linux: "5" to clear_refs resets VmHWM).
inline void reset_peak_rss() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// VmHWM in MiB: the peak since the last reset.
inline double vm_hwm_mib() {
    double kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atof(line + 6);
        }
        std::fclose(f);
    }
    return kib / 1024.0;
}

struct Stats {
    double min = 0, median = 0;
};

inline Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

// A 220 Hz tone in light noise at 16 kHz.
inline std::vector<float> speech_like(double seconds) {
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    uint32_t state = 12345;
    for (size_t i = 0; i < pcm.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = float(state >> 8) / float(1u << 24) - 0.5f;
        pcm[i] = 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * float(i) / 16000.0f) + 0.05f * noise;
    }
    return pcm;
}

// Read bandwidth in GB/s: `threads` threads summing disjoint parts of a
// buffer far larger than the caches, best of a few passes.
inline double read_bandwidth_gbs(int threads, size_t bytes) {
    static std::vector<uint64_t> buffer;
    if (buffer.size() != bytes / 8) {
        buffer.assign(bytes / 8, 0);
        for (size_t i = 0; i < buffer.size(); i += 512) buffer[i] = i;
    }
    double best = 0;
    for (int pass = 0; pass < 4; ++pass) {
        std::atomic<uint64_t> sink{0};
        const double start = now_s();
        std::vector<std::thread> pool;
        const size_t part = buffer.size() / size_t(threads);
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                const uint64_t* p = buffer.data() + part * size_t(t);
                uint64_t a = 0, b = 0, c = 0, d = 0;
                for (size_t i = 0; i + 4 <= part; i += 4) {
                    a += p[i];
                    b += p[i + 1];
                    c += p[i + 2];
                    d += p[i + 3];
                }
                sink += a + b + c + d;
            });
        }
        for (std::thread& th : pool) th.join();
        const double seconds = now_s() - start;
        best = std::max(best, double(part * size_t(threads) * 8) / seconds / 1e9);
        if (sink.load() == 42) std::printf(" ");
    }
    return best;
}

// A log sink that drops everything but the per-run profile tables
// (TRANSCRIBE_PROFILE=1), which go to stderr.
inline void profile_only_log(int /*level*/, const char* text, void* /*user*/) {
    if (text != nullptr && std::strstr(text, " profile: ") != nullptr) std::fprintf(stderr, "%s\n", text);
}

}  // namespace bench
