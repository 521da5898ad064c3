/*
 * Keeps one running instance per private folder: whoever holds the flock on the lock file listens
 * on a Unix socket beside it, and a later start sends its links there and ends up with no instance
 * object. A message is a run of lines closed by the sender's end of stream, and the answer is one
 * line, "ok" or "error <text>". Links and presses share this channel; a first line beginning with
 * the press mark tells them apart. On the listening side one thread accepts, reads and answers
 * clients in turn, and it also runs both callbacks. Taking the lock must come before touching the
 * socket path, and giving it up must come last, or one instance could remove another's socket.
 */
#include "bridge/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "logging/logging.h"

namespace bridge {
namespace {

constexpr std::string_view kTarget = "bridge";
constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";
// What one later start may send: a few links of the largest size.
constexpr std::size_t kMaxMessageBytes = 16 * (kMaxDeepLinkBytes + 1);
// With the pause below, a caller gives a holder of the lock about 50 x 40 ms = 2 s to start
// listening.
constexpr int kConnectAttempts = 50;
constexpr auto kConnectPause = std::chrono::milliseconds(40);
// Limits each single wait for data, not the whole exchange; both ends use it.
constexpr int kPeerTimeoutMs = 2000;

// Reads errno, so it must run before close or any other call that may change it.
std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

utils::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminating zero must fit too: where sun_path holds 108 bytes, a path of 107 passes and
    // one of 108 is refused.
    if (text.size() >= sizeof(address.sun_path)) return utils::fail("Socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Asks the kernel for the uid at the other end, so the answer does not rest on anything the peer
// sends. A failed query counts as another user.
bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// The first line of a press; links never start with it.
constexpr std::string_view kPressMark = "!";
constexpr std::string_view kTriggerLine = "!trigger";
constexpr std::string_view kCancelLine = "!cancel";
constexpr std::size_t kMaxAnswerBytes = 1024;

// Sends a message to the running instance and gives its answer line.
utils::Result<std::string> talk_to_instance(const sockaddr_un& address, const std::string& message) {
    int fd = -1;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        // A fresh socket for each attempt, since one whose connect failed is not reused.
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return utils::fail(system_error("Failed to open the instance socket"));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
        ::close(fd);
        fd = -1;
        // The first instance holds the lock but may not listen yet.
        std::this_thread::sleep_for(kConnectPause);
    }
    if (fd < 0) return utils::fail("The running instance does not answer on " + std::string(address.sun_path));
    // Checked before the first byte goes out, so links and scene ids do not reach a socket another
    // user is listening on.
    if (!same_user(fd)) {
        ::close(fd);
        return utils::fail("The instance socket belongs to another user");
    }
    std::size_t sent = 0;
    while (sent < message.size()) {
        // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string error = system_error("Failed to reach the running instance");
            ::close(fd);
            return utils::fail(error);
        }
        // A stream socket may take part of the message; the next round sends the rest.
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The shutdown above is what ends the message: take() reads until end of stream, so without it
    // both sides would wait for each other until a timeout.
    std::string answer;
    char buffer[256];
    pollfd wait{fd, POLLIN, 0};
    // Ends at the first newline, at end of stream, on an error or after 2 s of silence. The size
    // is tested before each read, so the answer can reach 1023 + 256 = 1279 bytes.
    while (answer.size() < kMaxAnswerBytes && answer.find('\n') == std::string::npos &&
           ::poll(&wait, 1, kPeerTimeoutMs) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t end = answer.find('\n');
    // An answer cut off before its newline counts as none, so a partial "ok" is not mistaken for
    // success.
    if (end == std::string::npos) return utils::fail("The running instance did not answer");
    answer.resize(end);
    return answer;
}

// Sends the links to the running instance and waits for its answer.
utils::Result<bool> hand_over(const sockaddr_un& address, const std::vector<std::string>& urls) {
    std::string message;
    // With no links the message is empty; take() then finds no lines, answers "ok" and reports a
    // later start with an empty list.
    for (const auto& url : urls) message += url + "\n";
    auto answer = talk_to_instance(address, message);
    if (!answer) return std::move(answer).take_error();
    // "ok" says that the message arrived whole; take() sends it before it filters the links and
    // runs the callback.
    if (*answer != "ok") return utils::fail("The running instance did not take the start");
    return true;
}

// A trigger for scene "intro" becomes "!trigger\nintro\n". The id must already have passed
// check_scene_id, because a newline in it would add a line and press_in would refuse the press.
std::string press_message(const Press& press) {
    if (press.kind == Press::Kind::cancel) return std::string(kCancelLine) + "\n";
    return std::string(kTriggerLine) + "\n" + press.scene_id + "\n";
}

// The press a message carries; none when it is a start with links.
std::optional<utils::Result<Press>> press_in(const std::vector<std::string>& lines) {
    // Whatever starts with the mark is treated as a press, so an unknown "!word" ends in the error
    // below instead of passing as a start with links.
    if (lines.empty() || !std::string_view(lines[0]).starts_with(kPressMark)) return std::nullopt;
    if (lines[0] == kCancelLine && lines.size() == 1) return utils::Result<Press>(Press{Press::Kind::cancel, {}});
    if (lines[0] == kTriggerLine && lines.size() == 2) {
        // Checked here as well as in send_press, since any process of the same user can write to
        // the socket.
        if (auto checked = check_scene_id(lines[1]); !checked) {
            return utils::Result<Press>(std::move(checked).take_error());
        }
        return utils::Result<Press>(Press{Press::Kind::trigger, lines[1]});
    }
    return utils::Result<Press>(utils::fail(std::string("not a press this instance knows")));
}

// "error <text>" on one line.
std::string error_answer(std::string text) {
    // The reader stops at the first newline, so a line break inside the text would cut the message
    // short.
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return "error " + text + "\n";
}

}  // namespace

// Applied both to a process's own arguments and to lines received from a later start. The log
// gives the size or the expected prefix, not the link itself.
bool accept_deep_link(const std::string& url) {
    const auto log = logging::logger(kTarget);
    if (url.size() > kMaxDeepLinkBytes) {
        log->warn("[DeepLink] dropped a link of {} bytes (limit {})", url.size(), kMaxDeepLinkBytes);
        return false;
    }
    if (!std::string_view(url).starts_with(kDeepLinkPrefix)) {
        log->warn("[DeepLink] dropped a link that does not start with {}", kDeepLinkPrefix);
        return false;
    }
    return true;
}

// Keeps order and duplicates; an argument that is no link is dropped with a warning and does not
// fail the rest.
std::vector<std::string> deep_links_in(const std::vector<std::string>& arguments) {
    std::vector<std::string> links;
    for (const auto& argument : arguments) {
        if (accept_deep_link(argument)) links.push_back(argument);
    }
    return links;
}

utils::Result<void> check_scene_id(const std::string& scene_id) {
    if (scene_id.empty()) return utils::fail("a scene id is needed");
    if (scene_id.size() > kMaxSceneIdBytes) {
        return utils::fail("a scene id is at most " + std::to_string(kMaxSceneIdBytes) + " bytes");
    }
    // The unsigned type matters: bytes of UTF-8 text from 0x80 up would be negative as signed char
    // and fall under the 0x20 test. Newline (0x0a) is refused, which the line format relies on.
    for (const unsigned char c : scene_id) {
        if (c < 0x20 || c == 0x7f) return utils::fail("a scene id holds no control characters");
    }
    return {};
}

utils::Result<void> send_press(const std::filesystem::path& dir, const Press& press) {
    if (press.kind == Press::Kind::trigger) {
        if (auto checked = check_scene_id(press.scene_id); !checked) return checked;
    }
    const std::string not_running = "Tiloma is not running (no instance in " + dir.string() + "); start it first";
    struct stat info{};
    // A folder that does not exist means no instance; other lstat failures are left to
    // check_private_dir, which reports them with the system's error.
    if (::lstat(dir.c_str(), &info) != 0 && errno == ENOENT) return utils::fail(not_running);
    if (auto checked = check_private_dir(dir); !checked) return checked;
    const std::filesystem::path lock_path = dir / kLockName;
    // Opened without O_CREAT, so a press sent while nothing runs leaves no lock file behind.
    const int lock_fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lock_fd < 0) {
        if (errno == ENOENT) return utils::fail(not_running);
        return utils::fail(system_error("Failed to open " + lock_path.string()));
    }
    // A lock nobody holds: no instance runs (a crashed one leaves the file).
    const bool free = ::flock(lock_fd, LOCK_SH | LOCK_NB) == 0;
    ::close(lock_fd);
    if (free) return utils::fail(not_running);
    auto address = socket_address(dir / kSocketName);
    if (!address) return std::move(address).take_error();
    auto answer = talk_to_instance(*address, press_message(press));
    if (!answer) return std::move(answer).take_error();
    if (*answer == "ok") return {};
    // Drops the six characters of "error ", so "error a scene id is needed" comes back as "a scene
    // id is needed".
    if (std::string_view(*answer).starts_with("error ")) return utils::fail(answer->substr(6));
    return utils::fail("The running instance did not take the press");
}

void SingleInstance::on_press(OnPress handler) {
    // The listener thread holds the same mutex while it runs the handler, so replacing the handler
    // waits for a press in progress, and a handler must not call on_press itself.
    std::lock_guard lock(press_mutex_);
    on_press_ = std::move(handler);
}

utils::Result<void> check_private_dir(const std::filesystem::path& dir) {
    struct stat info{};
    // lstat does not follow links, so a symbolic link is refused by the next test even when it
    // points to a folder.
    if (::lstat(dir.c_str(), &info) != 0) return utils::fail(system_error("Failed to inspect " + dir.string()));
    if (!S_ISDIR(info.st_mode)) return utils::fail(dir.string() + " is not a folder");
    if (info.st_uid != ::getuid()) return utils::fail(dir.string() + " belongs to another user");
    // Any group or other bit is refused: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and fails.
    if ((info.st_mode & 077) != 0) return utils::fail(dir.string() + " is open to other users");
    return {};
}

// Gives either a listening instance, or a null one with true once the links were handed over. A
// handover that fails is an error, not a reason to start a second instance.
utils::Result<SingleInstance::Outcome> SingleInstance::acquire(const std::filesystem::path& dir,
                                                               const std::vector<std::string>& urls,
                                                               OnSecondStart on_second_start) {
    if (auto checked = check_private_dir(dir); !checked) return std::move(checked).take_error();
    const std::filesystem::path socket_path = dir / kSocketName;
    auto address = socket_address(socket_path);
    if (!address) return std::move(address).take_error();

    const std::filesystem::path lock_path = dir / kLockName;
    // The file's existence means nothing; the flock on it counts. The kernel drops that lock when
    // the process ends, even by a crash, so the file can stay in place.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return utils::fail(system_error("Failed to open " + lock_path.string()));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved first, because the calls that follow may change it.
        const bool busy = errno == EWOULDBLOCK;
        const std::string error = system_error("Failed to lock " + lock_path.string());
        ::close(lock_fd);
        if (!busy) return utils::fail(error);
        auto handed = hand_over(*address, urls);
        if (!handed) return std::move(handed).take_error();
        return Outcome{nullptr, true};
    }

    // We hold the lock: a socket left by a crashed run is stale.
    ::unlink(socket_path.c_str());
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        const std::string error = system_error("Failed to open the instance socket");
        ::close(lock_fd);
        return utils::fail(error);
    }
    // bind fails when the path already exists, hence the unlink above. That unlink relies on the
    // lock: without it, it could remove the socket of a live instance.
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(listen_fd, 8) != 0) {
        const std::string error = system_error("Failed to listen on " + socket_path.string());
        ::close(listen_fd);
        ::close(lock_fd);
        return utils::fail(error);
    }
    // The new object takes over both descriptors and closes them in its destructor. Its thread
    // starts at once, so on_second_start may be called before acquire returns.
    std::unique_ptr<SingleInstance> primary(
        new SingleInstance(lock_fd, listen_fd, socket_path, std::move(on_second_start)));
    return Outcome{std::move(primary), false};
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path,
                               OnSecondStart on_second_start)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)),
      on_second_start_(std::move(on_second_start)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    // Started last, when the descriptors, the callback and the wake pipe that serve() reads are
    // all set.
    listener_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
    if (wake_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
    // The thread must be finished before the descriptors it polls are closed. Callbacks run on
    // that thread, so they must not destroy this object: it would be joining itself.
    if (listener_.joinable()) listener_.join();
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    // The lock is closed after the socket path is removed; in the other order a new instance could
    // bind its socket in between and lose it to the unlink.
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    ::close(lock_fd_);
}

void SingleInstance::serve() {
    const auto log = logging::logger(kTarget);
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log->error("[SingleInstance] {}", system_error("wait for later starts"));
            return;
        }
        // The wake pipe is looked at before the socket, so shutdown wins over clients still
        // queued.
        if (wake_[0] >= 0 && (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Clients are served one at a time; while one is read or a callback runs, the next wait in
        // the listen backlog.
        take(client);
        ::close(client);
    }
}

void SingleInstance::take(int client) {
    const auto log = logging::logger(kTarget);
    if (!same_user(client)) {
        log->warn("[SingleInstance] refused a start of another user");
        return;
    }
    std::string message;
    char buffer[4096];
    pollfd wait{client, POLLIN, 0};
    // Reads to end of stream. The size is tested between reads, so the buffer can pass the limit
    // by at most one read of 4096 bytes before the message is dropped. A return without an answer
    // makes the sender report that the instance did not answer.
    while (message.size() <= kMaxMessageBytes) {
        if (::poll(&wait, 1, kPeerTimeoutMs) <= 0) {
            log->warn("[SingleInstance] a later start sent nothing in time");
            return;
        }
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        message.append(buffer, static_cast<std::size_t>(n));
    }
    if (message.size() > kMaxMessageBytes) {
        log->warn("[SingleInstance] a later start sent more than {} bytes; ignored", kMaxMessageBytes);
        return;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < message.size()) {
        std::size_t end = message.find('\n', start);
        // A last line without a newline still counts: "a\nb" and "a\nb\n" both give "a" and "b".
        if (end == std::string::npos) end = message.size();
        lines.emplace_back(message, start, end - start);
        start = end + 1;
    }
    if (auto press = press_in(lines)) {
        // This stands as the answer when a valid press arrives before on_press has set a handler.
        utils::Result<void> taken = utils::fail(std::string("Tiloma is still starting; try again"));
        if (*press) {
            std::lock_guard lock(press_mutex_);
            // The sender waits for this result and gives up after 2 s of silence, so a handler
            // should return quickly.
            if (on_press_) taken = on_press_(**press);
        } else {
            taken = utils::fail(press->error());
        }
        if (!taken) log->warn("[SingleInstance] refused a press: {}", taken.error());
        const std::string answer = taken ? std::string("ok\n") : error_answer(taken.error());
        [[maybe_unused]] const ssize_t n = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        return;
    }
    // Answered before the callback, so the later start can exit without waiting for it. A failed
    // send is ignored and the links are still delivered.
    [[maybe_unused]] const ssize_t n = ::send(client, "ok\n", 3, MSG_NOSIGNAL);
    if (on_second_start_) on_second_start_(deep_links_in(lines));
}

}  // namespace bridge
