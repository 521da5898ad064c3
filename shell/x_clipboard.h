#pragma once
// The X clipboard: the owner thread that serves our content and the reader
// of another owner's. Included only by the X layer's sources.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_input.h"
#include "shell/x_connection.h"

namespace shell::x11 {

// Our content is handed out in pieces (INCR) past this size.
inline constexpr std::size_t kIncrThreshold = std::size_t{256} << 10;
inline constexpr std::size_t kIncrChunk = std::size_t{64} << 10;

// How long the clipboard manager gets to take our forms at the end.
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};

// Owns CLIPBOARD from a thread and connection of its own, answering
// TARGETS, TIMESTAMP, MULTIPLE and each form it holds, in pieces for large
// ones, until another program takes the clipboard.
class ClipboardOwner {
public:
    explicit ClipboardOwner(std::string display_name);
    // While it still owns the clipboard, first hands the forms to the
    // clipboard manager (CLIPBOARD_MANAGER's SAVE_TARGETS), serving its
    // requests until it answers or kHandOverTimeout passes; without a
    // manager it says so in the log. The selection would die with us.
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // Takes the clipboard with these forms; answers once the server has
    // made us the owner. Any thread.
    utils::Result<void> take(std::vector<platform::ClipboardFormat> formats);

private:
    struct Transfer;
    void run();
    void start();  // mutex_ held
    void on_take(std::vector<platform::ClipboardFormat> formats, std::function<void(utils::Result<void>)> done);
    // Handles the connection's queued events; true once a SelectionNotify
    // for our window on CLIPBOARD_MANAGER came (its property in answered).
    bool dispatch_events(Atom* answered = nullptr);
    void on_request(const XSelectionRequestEvent& request);
    // Puts our form of target into the requestor's property; false when we
    // have none.
    bool convert_into(::Window requestor, Atom target, Atom property);
    void on_multiple(const XSelectionRequestEvent& request, Atom property, XSelectionEvent& reply);
    void on_property(const XPropertyEvent& event);
    void hand_over();

    const std::string display_name_;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    int wake_[2] = {-1, -1};
    std::thread thread_;

    // The owner thread's own.
    std::unique_ptr<Connection> connection_;
    ::Window window_ = 0;
    Time owned_since_ = CurrentTime;
    std::vector<platform::ClipboardFormat> formats_;
    std::list<Transfer> transfers_;
};

// One opened clipboard: a connection of the calling thread's, reading the
// owner's forms with time-outs; taking goes through the owner thread. The
// same reader reads another selection (PRIMARY) when named; taking always
// takes CLIPBOARD.
class ClipboardReader : public platform::Clipboard {
public:
    ClipboardReader(std::unique_ptr<Connection> connection, ClipboardOwner& owner, const char* selection = "CLIPBOARD");
    ~ClipboardReader() override;

    utils::Result<platform::ClipboardContent> save() override;
    utils::Result<std::string> text() override;
    utils::Result<void> set_text(const std::string& text) override;
    utils::Result<void> restore(const platform::ClipboardContent& content) override;

    struct Property {
        std::string type;
        int format = 8;
        std::string bytes;
    };
    // One form of the owner's, whole (pieces put together), at most limit bytes.
    utils::Result<Property> convert(Atom target, std::size_t limit);

private:
    std::unique_ptr<Connection> connection_;
    ClipboardOwner& owner_;
    ::Window window_ = 0;
    Atom property_ = 0;
    Atom selection_ = 0;
};

// Latin-1 (the STRING target) to UTF-8 and back; characters Latin-1 lacks
// become '?'.
std::string latin1_to_utf8(std::string_view latin1);
std::string utf8_to_latin1(std::string_view utf8);

// The forms our text is offered in.
std::vector<platform::ClipboardFormat> text_formats(const std::string& text);

}  // namespace shell::x11
