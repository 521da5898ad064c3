#pragma once
// One running instance per user. The first start holds a lock file and
// listens on a Unix socket beside it; a later start finds the lock taken,
// sends its arguments over the socket and exits. The folder must belong to
// the user and be closed to everyone else (0700), and only peers of the
// same user are heard.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/result.h"

namespace bridge {

inline constexpr char kDeepLinkPrefix[] = "tiloma://";
inline constexpr std::size_t kMaxDeepLinkBytes = 8 * 1024;

// Whether url may be passed on as a deep link; logs why when it may not.
bool accept_deep_link(const std::string& url);

// The accepted deep links among a start's arguments, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& arguments);

// A key press handed to the running instance by `tiloma --trigger SCENE_ID`
// (a press of the scene's shortcut) or `tiloma --cancel` (Escape).
struct Press {
    enum class Kind { trigger, cancel };
    Kind kind = Kind::trigger;
    std::string scene_id;  // trigger only

    bool operator==(const Press&) const = default;
};

// A scene id a press may carry: not empty, at most this long, no control
// characters.
inline constexpr std::size_t kMaxSceneIdBytes = 256;
utils::Result<void> check_scene_id(const std::string& scene_id);

class SingleInstance {
public:
    // Called on the listener's thread with the deep links a later start
    // handed over (possibly none).
    using OnSecondStart = std::function<void(std::vector<std::string> urls)>;

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Outcome {
        // Set when this process is the first: it keeps the lock while it lives.
        std::unique_ptr<SingleInstance> primary;
        // True when the arguments went to the running instance.
        bool handed_over = false;
    };

    // Takes the instance lock in dir, or hands urls to the process holding it.
    static utils::Result<Outcome> acquire(const std::filesystem::path& dir,
                                          const std::vector<std::string>& urls, OnSecondStart on_second_start);

    // Called on the listener's thread with each press a later start hands
    // over; its error text goes back to that start. Until one is set,
    // presses are answered "Tiloma is still starting".
    using OnPress = std::function<utils::Result<void>(const Press&)>;
    void on_press(OnPress handler);

private:
    SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path, OnSecondStart on_second_start);
    void serve();
    void take(int client);

    int lock_fd_;
    int listen_fd_;
    int wake_[2] = {-1, -1};
    std::filesystem::path socket_path_;
    OnSecondStart on_second_start_;
    std::mutex press_mutex_;
    OnPress on_press_;  // guarded by press_mutex_
    std::thread listener_;
};

// Hands a press to the instance that holds the lock in dir and waits for
// its answer. Fails with a clear text when no instance runs, the folder or
// the socket belongs to another user, or the instance refuses the press.
utils::Result<void> send_press(const std::filesystem::path& dir, const Press& press);

// Checks that dir belongs to this user and nobody else may enter it.
utils::Result<void> check_private_dir(const std::filesystem::path& dir);

}  // namespace bridge
