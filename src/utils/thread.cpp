#include "utils/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace utils {
namespace {

// Zero-initialised and in the executable's own TLS block, so reading it
// from a signal handler touches no lazily allocated storage.
__attribute__((tls_model("initial-exec"))) thread_local constinit char thread_name[kMaxThreadName + 1] = {};

// Copies at most capacity - 1 bytes of name, never splitting a UTF-8
// character, and ends the copy with a zero byte.
void copy_name(std::string_view name, char* out, std::size_t capacity) {
    std::size_t length = std::min(name.size(), capacity - 1);
    if (length < name.size()) {
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(out, name.data(), length);
    out[length] = '\0';
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    copy_name(name, thread_name, sizeof thread_name);
    char system_name[16];
    copy_name(name, system_name, sizeof system_name);
    pthread_setname_np(pthread_self(), system_name);
}

const char* current_thread_name() noexcept {
    if (thread_name[0] != '\0') return thread_name;
    if (gettid() == getpid()) return "main";
    return "unknown";
}

BackgroundThreads::~BackgroundThreads() { stop_and_join(); }

void BackgroundThreads::spawn(std::string name, std::function<void()> body) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    threads_.push_back(spawn_thread(std::move(name), std::move(body)));
}

bool BackgroundThreads::wait_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stopping_; });
}

bool BackgroundThreads::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void BackgroundThreads::stop_and_join() {
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        running.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : running) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else if (thread.joinable()) {
            thread.detach();
        }
    }
}

}  // namespace utils
