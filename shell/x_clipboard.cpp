/*
 * Serves and reads X selections over separate connections: a worker thread owns CLIPBOARD and
 * answers other programs, while a reader asks whichever program owns its selection. Taking the
 * clipboard crosses threads: take queues a job under the mutex, writes a byte to a pipe to wake
 * run, and blocks on a future until on_take has reported. After that, formats_, transfers_ and the
 * connection belong to the worker alone and need no lock. Large forms go out step by step, each
 * deletion by the requestor prompting the next piece; the reader plays the other side of that
 * exchange in convert.
 */
#include "shell/x_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <set>

#include <fmt/format.h>

#include "logging/logging.h"
#include "utils/thread.h"

namespace shell::x11 {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "shell::clipboard";
// How long an owner gets to answer one request, and a whole save.
constexpr auto kAnswerTimeout = 1000ms;
constexpr auto kSaveTimeout = 3000ms;
// An unfinished piecewise transfer is dropped after this long idle.
constexpr auto kTransferIdle = 5s;

// Targets that describe the selection or act on it rather than hold it.
const std::set<std::string, std::less<>> kMetaTargets = {
    "TARGETS", "MULTIPLE", "TIMESTAMP", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY", "SAVE_TARGETS",
};

// Bytes per item as Xlib hands out property data (a long per 32-bit item).
std::size_t item_bytes(int format) {
    // On 64-bit Linux three atoms take 24 bytes here, although the property holds 12. Sizes and
    // item counts in this file must go through this function to agree with Xlib.
    if (format == 32) return sizeof(long);
    if (format == 16) return sizeof(short);
    return 1;
}

}  // namespace

std::string latin1_to_utf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (const unsigned char c : latin1) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // 0xE9 becomes 0xC3 0xA9: the top two bits go into the lead byte, the low six into the
            // continuation byte.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string utf8_to_latin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // A stray continuation byte (0x80 to 0xBF) counts as length 1 and ends up as '?', so the
        // loop advances on any input.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // Clips a sequence cut off by the end of the text. A final lone 0xC3 gets length 1, which
        // keeps the read of utf8[i + 1] below in range.
        if (i + length > utf8.size()) length = utf8.size() - i;
        // Leads above 0xC3 encode characters past U+00FF. 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9,
        // while the three bytes 0xE2 0x82 0xAC become a single '?'.
        if (length == 2 && lead <= 0xC3 && (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
            out += static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
        } else {
            out += length == 1 && lead < 0x80 ? static_cast<char>(lead) : '?';
        }
        i += length;
    }
    return out;
}

std::vector<platform::ClipboardFormat> text_formats(const std::string& text) {
    // The TEXT target leaves the encoding to the owner, so its type names the one actually used,
    // UTF8_STRING.
    return {
        {"UTF8_STRING", "UTF8_STRING", 8, text},
        {"STRING", "STRING", 8, utf8_to_latin1(text)},
        {"TEXT", "UTF8_STRING", 8, text},
        {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, text},
    };
}

// ---- The owner -------------------------------------------------------------

struct ClipboardOwner::Transfer {
    ::Window requestor = 0;
    // Requestor and property together identify a transfer; on_property looks it up by both.
    Atom property = 0;
    Atom type = 0;
    int format = 8;
    // A copy of the form's bytes, so a transfer under way carries on unchanged when formats_ is
    // replaced or cleared.
    std::string bytes;
    std::size_t sent = 0;
    std::chrono::steady_clock::time_point active;
};

// Opens nothing yet: the pipe and thread come with the first take, the X connection with the first
// job.
ClipboardOwner::ClipboardOwner(std::string display_name) : display_name_(std::move(display_name)) {}

// Joins before closing the pipe, because the thread still polls it. The join also covers
// hand_over, so destruction can last as long as that wait. If nothing was ever taken, there is no
// thread and both descriptors are still -1.
ClipboardOwner::~ClipboardOwner() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable()) {
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
    }
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

void ClipboardOwner::start() {
    // Later takes find the thread running and reuse it. If the pipe cannot be made, thread_ stays
    // unjoinable, which take reports as a failure, and the next take tries again.
    if (thread_.joinable()) return;
    // Non-blocking matters at both ends: run reads until the pipe is empty and would otherwise
    // hang there, and a writer never stalls on a full pipe, which already holds enough bytes to
    // wake the thread.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = utils::spawn_thread("x-clipboard", [this] { run(); });
}

// Must not be called on the owner thread itself: it would wait for a job that only that thread can
// run.
utils::Result<void> ClipboardOwner::take(std::vector<platform::ClipboardFormat> formats) {
    std::promise<utils::Result<void>> taken;
    auto answer = taken.get_future();
    {
        std::lock_guard lock(mutex_);
        start();
        if (!thread_.joinable()) return utils::fail("the clipboard thread cannot start");
        // The promise lives on this stack frame and is captured by reference; that holds because
        // the frame stays until the result has been set.
        jobs_.emplace_back([this, formats = std::move(formats), &taken]() mutable {
            on_take(std::move(formats), [&taken](utils::Result<void> result) { taken.set_value(std::move(result)); });
        });
    }
    (void)!::write(wake_[1], "x", 1);
    // Waits with the mutex released, since run needs it to fetch the job. Each path through
    // on_take has to call done, or the caller stays blocked here.
    return answer.get();
}

void ClipboardOwner::run() {
    for (;;) {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            if (stop_) break;
            // Swapping the queue out lets the jobs run without the mutex, so other threads can
            // queue more while one waits for the X server.
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
        // poll ignores a negative descriptor, so before the first connection only the pipe is
        // watched.
        int x_fd = -1;
        if (connection_) {
            // Has to come before the poll: a job's round trips may have read events into Xlib's
            // own queue already, and those no longer make the socket readable.
            dispatch_events();
            x_fd = ConnectionNumber(connection_->display());
        }
        // The 500 ms limit brings the loop round even when nothing happens, so that
        // dispatch_events can drop idle transfers.
        std::array<pollfd, 2> ready{pollfd{wake_[0], POLLIN, 0}, pollfd{x_fd, POLLIN, 0}};
        ::poll(ready.data(), ready.size(), 500);
        char drained[64];
        // A job is queued before its byte is written, so any byte drained here belongs to a job
        // that the next swap will find.
        while (::read(wake_[0], drained, sizeof drained) > 0) {
        }
    }
    // Runs on this thread after the loop, as it still needs the connection and answers requests
    // itself.
    hand_over();
}

bool ClipboardOwner::dispatch_events(Atom* answered) {
    Display* display = connection_->display();
    bool manager_answered = false;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionRequest) {
            on_request(event.xselectionrequest);
        } else if (event.type == SelectionClear && event.xselectionclear.selection == connection_->atom("CLIPBOARD")) {
            formats_.clear();  // another program took it
        } else if (event.type == PropertyNotify) {
            // Changes to our own window arrive here too; on_property ignores those that match no
            // transfer.
            on_property(event.xproperty);
        } else if (event.type == SelectionNotify && event.xselection.requestor == window_ &&
                   event.xselection.selection == connection_->atom("CLIPBOARD_MANAGER")) {
            manager_answered = true;
            if (answered != nullptr) *answered = event.xselection.property;
        }
    }
    // Checked after the queue is empty, so a deletion that was already waiting refreshes its
    // transfer before its age is judged.
    const auto now = std::chrono::steady_clock::now();
    transfers_.remove_if([now](const Transfer& transfer) { return now - transfer.active > kTransferIdle; });
    return manager_answered;
}

void ClipboardOwner::hand_over() {
    if (!connection_ || formats_.empty()) return;
    const auto log = logging::logger(kTarget);
    Display* display = connection_->display();
    // Asks the server rather than relying on formats_, since a SelectionClear may not have been
    // read yet.
    if (XGetSelectionOwner(display, connection_->atom("CLIPBOARD")) != window_) return;
    const Atom manager = connection_->atom("CLIPBOARD_MANAGER");
    if (XGetSelectionOwner(display, manager) == None) {
        log->warn("[Clipboard] no clipboard manager runs: the clipboard's content goes with the program");
        return;
    }
    // The forms to keep, read by the manager from our window.
    std::vector<Atom> targets;
    for (const auto& format : formats_) targets.push_back(connection_->atom(format.target.c_str()));
    const Atom property = connection_->atom("TILOMA_SAVE_TARGETS");
    XChangeProperty(display, window_, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
    // The manager is asked as the owner of its own selection, and the property named here carries
    // the list of targets it should fetch from us.
    XConvertSelection(display, manager, connection_->atom("SAVE_TARGETS"), property, window_, CurrentTime);
    XFlush(display);
    const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
    for (;;) {
        Atom answered = None;
        // The manager requests the forms before it answers, so this loop must keep serving
        // requests; merely waiting for the answer would leave both sides waiting.
        if (dispatch_events(&answered)) {
            if (answered == None) {
                log->warn("[Clipboard] the clipboard manager refused the clipboard's content");
            } else {
                log->info("[Clipboard] the clipboard manager keeps the clipboard's content ({} forms)", targets.size());
            }
            return;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        // Rounds the remaining time up: 0.4 ms becomes 1 ms, where rounding down would give 0 and
        // make the loop spin until the deadline.
        pollfd ready{ConnectionNumber(display), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    log->warn("[Clipboard] the clipboard manager did not take the clipboard's content within {} ms",
              kHandOverTimeout.count());
}

void ClipboardOwner::on_take(std::vector<platform::ClipboardFormat> formats,
                             std::function<void(utils::Result<void>)> done) {
    if (!connection_) {
        auto opened = Connection::open(display_name_);
        // connection_ stays null on failure, so the next take tries to open the display again.
        if (!opened) return done(std::move(opened).take_error());
        connection_ = std::move(*opened);
        Display* display = connection_->display();
        // Never mapped, so nothing shows on screen; it exists to own the selection and to receive
        // events.
        window_ = XCreateSimpleWindow(display, connection_->root(), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display, window_, PropertyChangeMask);
    }
    Display* display = connection_->display();
    // The server's time now, from a property change of our own window.
    const Atom stamp = connection_->atom("TILOMA_TIMESTAMP");
    // Appending zero bytes leaves the property's content as it is but still produces a
    // PropertyNotify, which carries the server's time.
    XChangeProperty(display, window_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    const bool stamped = connection_->wait_for(
        event,
        [this, stamp](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == stamp;
        },
        kAnswerTimeout);
    const Time now = stamped ? event.xproperty.time : CurrentTime;
    const Atom clipboard = connection_->atom("CLIPBOARD");
    XSetSelectionOwner(display, clipboard, window_, now);
    // The server ignores a claim whose time is older than the selection's last change and reports
    // no error, so asking for the owner is the way to find out.
    if (XGetSelectionOwner(display, clipboard) != window_) {
        return done(utils::fail("the X server did not make us the clipboard's owner"));
    }
    // Set only once ownership is confirmed; a failed claim leaves the earlier time and forms in
    // place.
    owned_since_ = now;
    formats_ = std::move(formats);
    done({});
}

bool ClipboardOwner::convert_into(::Window requestor, Atom target, Atom property) {
    Display* display = connection_->display();
    if (target == connection_->atom("TARGETS")) {
        // Four fixed targets, then one per form: text from text_formats is listed as eight atoms.
        // MULTIPLE is handled in on_request, before this function is reached.
        std::vector<Atom> targets{connection_->atom("TARGETS"), connection_->atom("TIMESTAMP"),
                                  connection_->atom("MULTIPLE"), connection_->atom("SAVE_TARGETS")};
        for (const auto& format : formats_) targets.push_back(connection_->atom(format.target.c_str()));
        XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
        return true;
    }
    if (target == connection_->atom("TIMESTAMP")) {
        // Xlib expects format 32 data as an array of long, so the time must not be passed as a
        // 32-bit integer.
        const long stamp = static_cast<long>(owned_since_);
        XChangeProperty(display, requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&stamp), 1);
        return true;
    }
    const std::string name = connection_->atom_name(target);
    const auto found = std::ranges::find(formats_, name, &platform::ClipboardFormat::target);
    if (found == formats_.end()) return false;
    const Atom type = connection_->atom(found->type.c_str());
    // A form of exactly 262144 bytes still goes out in one property; one byte more starts a
    // piecewise transfer.
    if (found->bytes.size() > kIncrThreshold) {
        // Must precede the INCR property: the requestor's deletion of it asks for the first piece,
        // and without this mask we would not hear of it.
        XSelectInput(display, requestor, PropertyChangeMask);
        const long size = static_cast<long>(found->bytes.size());
        XChangeProperty(display, requestor, property, connection_->atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        // Nothing has been sent yet; on_property does the rest as the deletions come in.
        transfers_.push_back({requestor, property, type, found->format, found->bytes, 0, std::chrono::steady_clock::now()});
    } else {
        XChangeProperty(display, requestor, property, type, found->format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(found->bytes.data()),
                        static_cast<int>(found->bytes.size() / item_bytes(found->format)));
    }
    return true;
}

// MULTIPLE: the requestor's property holds (target, property) atom pairs;
// each is converted, and the pair of a target we lack gets None.
void ClipboardOwner::on_multiple(const XSelectionRequestEvent& request, Atom property, XSelectionEvent& reply) {
    Display* display = connection_->display();
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Without a property there is no list of pairs to read. Returning leaves reply.property at
    // None, which tells the requestor that the request was refused.
    if (request.property == None ||
        XGetWindowProperty(display, request.requestor, property, 0, 1L << 16, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
        return;
    }
    std::vector<Atom> pairs;
    if (data != nullptr && format == 32) {
        const auto* atoms = reinterpret_cast<const long*>(data);
        // A trailing atom without a partner is left out.
        for (unsigned long i = 0; i + 1 < items; i += 2) {
            pairs.push_back(static_cast<Atom>(atoms[i]));
            pairs.push_back(static_cast<Atom>(atoms[i + 1]));
        }
    }
    if (data != nullptr) XFree(data);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const bool nested = pairs[i] == connection_->atom("MULTIPLE");
        if (pairs[i + 1] == None || nested || !convert_into(request.requestor, pairs[i], pairs[i + 1])) pairs[i + 1] = None;
    }
    // Writing the pairs back shows the requestor which ones failed. The request as a whole counts
    // as answered even if every pair was refused.
    XChangeProperty(display, request.requestor, property, connection_->atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    reply.property = property;
}

void ClipboardOwner::on_request(const XSelectionRequestEvent& request) {
    Display* display = connection_->display();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // None means refusal and stands unless a conversion below succeeds, so every request gets a
    // reply and no requestor is left waiting.
    reply.property = None;
    // Older clients may send no property; by convention the target's atom then serves as its name.
    const Atom property = request.property == None ? request.target : request.property;
    const bool ours = request.selection == connection_->atom("CLIPBOARD") && request.owner == window_ && !formats_.empty();
    if (ours && request.target == connection_->atom("MULTIPLE")) {
        on_multiple(request, property, reply);
    } else if (ours && convert_into(request.requestor, request.target, property)) {
        reply.property = property;
    }
    // Sent after the property is written, because the requestor reads it as soon as this event
    // arrives.
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    if (connection_->sync_errors() != 0) {
        // The requestor went away; so do its transfers.
        transfers_.remove_if([&](const Transfer& t) { return t.requestor == request.requestor; });
    }
}

void ClipboardOwner::on_property(const XPropertyEvent& event) {
    // Our own writes to the property are reported here as well; only a deletion means the
    // requestor has read the last piece.
    if (event.state != PropertyDelete) return;
    const auto transfer = std::ranges::find_if(transfers_, [&](const Transfer& t) {
        return t.requestor == event.window && t.property == event.atom;
    });
    if (transfer == transfers_.end()) return;
    Display* display = connection_->display();
    // The next piece; an empty one ends the transfer.
    const std::size_t unit = item_bytes(transfer->format);
    // Whole items only, so none is split between pieces. A form of 307200 bytes at format 8 goes
    // out as four pieces of 65536, one of 45056 and then an empty one.
    const std::size_t piece = std::min(kIncrChunk / unit * unit, transfer->bytes.size() - transfer->sent);
    XChangeProperty(display, transfer->requestor, transfer->property, transfer->type, transfer->format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(transfer->bytes.data() + transfer->sent),
                    static_cast<int>(piece / unit));
    transfer->sent += piece;
    transfer->active = std::chrono::steady_clock::now();
    const bool failed = connection_->sync_errors() != 0;
    if (piece == 0 || failed) {
        if (!failed) XSelectInput(display, transfer->requestor, NoEventMask);
        transfers_.erase(transfer);
    }
}

// ---- The reader ------------------------------------------------------------

ClipboardReader::ClipboardReader(std::unique_ptr<Connection> connection, ClipboardOwner& owner, const char* selection)
    : connection_(std::move(connection)), owner_(owner) {
    selection_ = connection_->atom(selection);
    Display* display = connection_->display();
    window_ = XCreateSimpleWindow(display, connection_->root(), -10, -10, 1, 1, 0, 0, 0);
    // Pieces of a large form are announced only by property changes on this window.
    XSelectInput(display, window_, PropertyChangeMask);
    // Every conversion reuses this one property, so a reader can run only one at a time.
    property_ = connection_->atom("TILOMA_CLIPBOARD");
}

// The body runs before the members are destroyed, so the connection is still open here.
ClipboardReader::~ClipboardReader() { XDestroyWindow(connection_->display(), window_); }

namespace {

// Reads the whole property and deletes it.
utils::Result<ClipboardReader::Property> take_property(Display* display, ::Window window, Atom property,
                                                       const Connection& connection) {
    ClipboardReader::Property out;
    long offset = 0;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so each round reads up to 4 MiB. The property is not
        // deleted while reading, as later rounds still need it.
        if (XGetWindowProperty(display, window, property, offset, 1L << 20, False, AnyPropertyType, &type, &format,
                               &items, &after, &data) != Success) {
            return utils::fail("the clipboard's data cannot be read");
        }
        out.type = connection.atom_name(type);
        // Format 0 means that the property does not exist; the result is then empty with format 8.
        out.format = format == 0 ? 8 : format;
        if (data != nullptr) {
            out.bytes.append(reinterpret_cast<const char*>(data), items * item_bytes(format));
            XFree(data);
        }
        // The offset is in 32-bit units of the property, not in bytes held by the client: 4194304
        // items of format 8 advance it by 1048576.
        offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
        if (after == 0 || items == 0) break;
    }
    // In a piecewise transfer this deletion asks the owner for the next piece, so it must wait
    // until everything has been read. The flush sends it out at once.
    XDeleteProperty(display, window, property);
    XFlush(display);
    return out;
}

}  // namespace

utils::Result<ClipboardReader::Property> ClipboardReader::convert(Atom target, std::size_t limit) {
    Display* display = connection_->display();
    const auto is_property_event = [this](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.window == window_; };
    const auto drain_property_events = [&] {
        // The round trip brings in every event the server has already sent, so the loop below
        // misses none of the old ones.
        XSync(display, False);
        XEvent stale;
        while (connection_->wait_for(stale, is_property_event, 0ms)) {
        }
    };
    drain_property_events();
    XConvertSelection(display, selection_, target, property_, window_, CurrentTime);
    XEvent event;
    if (!connection_->wait_for(
            event, [this](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == window_; },
            kAnswerTimeout)) {
        return utils::fail(fmt::format("the clipboard's owner did not answer within {} ms", kAnswerTimeout.count()));
    }
    if (event.xselection.property == None) {
        return utils::fail(fmt::format("the clipboard's owner has no {}", connection_->atom_name(target)));
    }
    // Changes made before the answer (the answer's own property) are not pieces.
    drain_property_events();
    // Deleting an INCR property starts the transfer. Draining after this call instead of before
    // could throw away the first piece's event.
    auto first = take_property(display, window_, property_, *connection_);
    if (!first) return first;
    if (first->type != "INCR") {
        if (first->bytes.size() > limit) return utils::fail("the clipboard's content is too large");
        return first;
    }
    Property whole;
    bool typed = false;
    for (;;) {
        XEvent piece_event;
        if (!connection_->wait_for(
                piece_event,
                [&](const XEvent& e) {
                    // Our own deletions raise events for the same property, so only a new value
                    // counts as a piece.
                    return is_property_event(e) && e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
                },
                kAnswerTimeout)) {
            return utils::fail("the clipboard's owner stopped sending its content");
        }
        auto piece = take_property(display, window_, property_, *connection_);
        if (!piece) return piece;
        // An empty piece marks the end. If it comes first, the result is empty and has no type.
        if (piece->bytes.empty()) break;
        if (!typed) {
            whole.type = piece->type;
            whole.format = piece->format;
            typed = true;
        }
        whole.bytes += piece->bytes;
        // Checked after each piece, so an endless transfer stops soon after passing the limit.
        if (whole.bytes.size() > limit) return utils::fail("the clipboard's content is too large");
    }
    return whole;
}

utils::Result<platform::ClipboardContent> ClipboardReader::save() {
    const auto log = logging::logger(kTarget);
    platform::ClipboardContent content;
    Display* display = connection_->display();
    if (XGetSelectionOwner(display, selection_) == None) return content;
    const auto deadline = std::chrono::steady_clock::now() + kSaveTimeout;
    std::vector<Atom> targets;
    // Xlib stores each atom as a long, hence the division by sizeof(long) below.
    if (auto listed = convert(connection_->atom("TARGETS"), std::size_t{1} << 20); listed && listed->format == 32) {
        const auto* atoms = reinterpret_cast<const long*>(listed->bytes.data());
        for (std::size_t i = 0; i < listed->bytes.size() / sizeof(long); ++i) targets.push_back(static_cast<Atom>(atoms[i]));
    } else {
        // An owner that does not list its targets may still offer plain text, so that one form is
        // tried.
        targets.push_back(connection_->atom("UTF8_STRING"));
    }
    std::size_t total = 0;
    std::set<std::string> seen;
    for (const Atom target : targets) {
        const std::string name = connection_->atom_name(target);
        // A target counts as seen even if its conversion then fails, so a duplicate is not
        // requested twice.
        if (name.empty() || kMetaTargets.contains(name) || !seen.insert(name).second) continue;
        // Tested between forms only; a conversion already under way runs to its own time-outs.
        if (std::chrono::steady_clock::now() > deadline) {
            log->warn("[Clipboard] saving stopped after {} ms; later forms are not kept", kSaveTimeout.count());
            break;
        }
        // Each form may use only what is left of the total, so the subtraction cannot wrap below
        // zero. A form that is too large is skipped and smaller ones after it are still tried.
        auto form = convert(target, platform::kMaxSavedClipboardBytes - total);
        if (!form) {
            log->debug("[Clipboard] form {} not saved: {}", name, form.error());
            continue;
        }
        total += form->bytes.size();
        content.formats.push_back({name, form->type, form->format, std::move(form->bytes)});
    }
    const auto form_of = [&](std::string_view target) -> const platform::ClipboardFormat* {
        const auto found = std::ranges::find(content.formats, target, &platform::ClipboardFormat::target);
        return found == content.formats.end() ? nullptr : &*found;
    };
    // UTF-8 forms come first because STRING cannot hold characters beyond Latin-1. With none of
    // the three, text stays unset.
    if (const auto* utf8 = form_of("UTF8_STRING")) {
        content.text = utf8->bytes;
    } else if (const auto* plain = form_of("text/plain;charset=utf-8")) {
        content.text = plain->bytes;
    } else if (const auto* latin1 = form_of("STRING")) {
        content.text = latin1_to_utf8(latin1->bytes);
    }
    return content;
}

utils::Result<std::string> ClipboardReader::text() {
    if (XGetSelectionOwner(connection_->display(), selection_) == None) {
        return utils::fail("the clipboard is empty");
    }
    auto utf8 = convert(connection_->atom("UTF8_STRING"), platform::kMaxSavedClipboardBytes);
    if (utf8) return std::move(utf8->bytes);
    if (auto latin1 = convert(connection_->atom("STRING"), platform::kMaxSavedClipboardBytes)) {
        return latin1_to_utf8(latin1->bytes);
    }
    // When both requests fail, the error of the UTF8_STRING request is the one reported.
    return std::move(utf8).take_error();
}

utils::Result<void> ClipboardReader::set_text(const std::string& text) { return owner_.take(text_formats(text)); }

utils::Result<void> ClipboardReader::restore(const platform::ClipboardContent& content) {
    // Content with text but no forms is offered in the usual text forms. With neither, an empty
    // list is taken: we own the clipboard but refuse every request, so it reads as empty.
    if (content.formats.empty() && content.text) return owner_.take(text_formats(*content.text));
    return owner_.take(content.formats);
}

}  // namespace shell::x11
