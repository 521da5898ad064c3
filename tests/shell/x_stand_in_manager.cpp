/*
 * Plays a clipboard manager as a small X client on a thread of its own. The thread's loop passes
 * SAVE_TARGETS requests to save(), which notes the target names, fetches each form and takes the
 * clipboard; later clipboard requests go to serve(), which answers from those forms. Once the
 * constructor has started the thread, the connection belongs to it until the destructor has joined
 * it. The test's side reads just an atomic flag and the values under the mutex.
 */
#include "x_stand_in_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace test_support {

namespace {

// Size of one item in client memory, not on the wire: Xlib hands out format 32 items as long, so
// three of them take 24 bytes where long has 64 bits.
std::size_t item_bytes(int format) { return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1; }

}  // namespace

struct ClipboardManagerStandIn::State {
    struct Form {
        Atom target = None;
        Atom type = None;
        int format = 8;
        std::string bytes;
    };

    Display* display = nullptr;
    Window window = 0;
    bool silent = false;
    std::atomic<bool> owner{false};
    std::atomic<bool> stop{false};
    std::thread thread;
    // Guards saved and requests, which the test reads while the thread runs.
    mutable std::mutex mutex;
    std::vector<std::string> saved;
    int requests = 0;
    std::vector<Form> forms;  // the thread's own

    Atom atom(const char* name) const { return XInternAtom(display, name, False); }

    // Waits for an event of that type on our window, answering clipboard
    // requests meanwhile.
    bool wait_for(int type, XEvent& event) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            // Events may already sit in Xlib's own queue, where poll on the socket does not see
            // them, so the queue is emptied before each poll. XPending also flushes requests still
            // waiting to be sent.
            while (XPending(display) > 0) {
                XNextEvent(display, &event);
                if (event.type == type && event.xany.window == window) return true;
            }
            pollfd ready{ConnectionNumber(display), POLLIN, 0};
            // The 50 ms limit brings the loop back to its deadline when no event comes.
            poll(&ready, 1, 50);
        }
        return false;
    }

    // One form of the clipboard's owner (no piecewise transfers).
    bool convert(Atom target, Form& form) {
        const Atom property = atom("STAND_IN_FORM");
        XConvertSelection(display, atom("CLIPBOARD"), target, property, window, CurrentTime);
        XEvent event;
        // A notice without a property means the owner refused this target.
        if (!wait_for(SelectionNotify, event) || event.xselection.property == None) return false;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts units of four bytes, so up to 4 MiB is read. True deletes the property
        // once it has been read to its end, which frees the name for the next target.
        if (XGetWindowProperty(display, window, property, 0, 1L << 20, True, AnyPropertyType, &type, &format, &items,
                               &after, &data) != Success) {
            return false;
        }
        form = {target, type, format == 0 ? 8 : format,
                data != nullptr ? std::string(reinterpret_cast<char*>(data), items * item_bytes(format)) : std::string()};
        if (data != nullptr) XFree(data);
        // With the type INCR the property holds no data yet, just the start of a transfer in
        // pieces; false makes save() leave the target out.
        return type != atom("INCR");
    }

    void save(const XSelectionRequestEvent& request) {
        std::vector<Atom> targets;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (request.property != None &&
            XGetWindowProperty(display, request.requestor, request.property, 0, 4096, False, XA_ATOM, &type, &format,
                               &items, &after, &data) == Success &&
            data != nullptr) {
            // The atoms come as format 32 items, hence as long values.
            const auto* atoms = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < items; ++i) targets.push_back(static_cast<Atom>(atoms[i]));
            XFree(data);
        }
        {
            std::lock_guard lock(mutex);
            ++requests;
            saved.clear();
            for (const Atom target : targets) {
                char* name = XGetAtomName(display, target);
                saved.emplace_back(name != nullptr ? name : "");
                if (name != nullptr) XFree(name);
            }
        }
        if (silent) return;
        // The forms are fetched before the clipboard is taken: afterwards this window is the
        // owner, and its conversion requests would come back to itself.
        forms.clear();
        for (const Atom target : targets) {
            Form form;
            if (convert(target, form)) forms.push_back(form);
        }
        XSetSelectionOwner(display, atom("CLIPBOARD"), window, CurrentTime);
        XSelectionEvent done = notice(request);
        // Repeating the request's property reports success, and None reports failure; one saved
        // form is enough for success.
        done.property = forms.empty() ? None : request.property;
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&done));
        XFlush(display);
    }

    // The answer to a request, saying nothing was converted.
    XSelectionEvent notice(const XSelectionRequestEvent& request) const {
        // Repeats the request's own fields so that the requestor can match the answer. It starts
        // as a refusal, and the caller fills in the property once there is something to hand over.
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        return reply;
    }

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply = notice(request);
        // Old clients may send no property; by the selection convention the target's name then
        // serves as the property.
        const Atom property = request.property == None ? request.target : request.property;
        if (request.target == atom("TARGETS")) {
            // TARGETS lists itself too, so two saved forms give three atoms.
            std::vector<long> targets{static_cast<long>(atom("TARGETS"))};
            for (const auto& form : forms) targets.push_back(static_cast<long>(form.target));
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
            reply.property = property;
        } else {
            // A target that was not saved matches nothing here, and the reply goes out as a
            // refusal.
            for (const auto& form : forms) {
                if (form.target != request.target) continue;
                XChangeProperty(display, request.requestor, property, form.type, form.format, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(form.bytes.data()),
                                static_cast<int>(form.bytes.size() / item_bytes(form.format)));
                reply.property = property;
            }
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    // The stop flag is looked at after each poll of at most 50 ms, so an idle thread ends soon
    // after the destructor sets it.
    void run() {
        while (!stop) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != SelectionRequest) continue;
                const auto& request = event.xselectionrequest;
                if (request.selection == atom("CLIPBOARD_MANAGER") && request.target == atom("SAVE_TARGETS")) {
                    save(request);
                } else if (request.selection == atom("CLIPBOARD")) {
                    serve(request);
                }
            }
            pollfd ready{ConnectionNumber(display), POLLIN, 0};
            poll(&ready, 1, 50);
        }
    }
};

ClipboardManagerStandIn::ClipboardManagerStandIn(const std::string& display, bool silent)
    : state_(std::make_unique<State>()) {
    state_->silent = silent;
    state_->display = XOpenDisplay(display.c_str());
    if (state_->display == nullptr) return;
    Display* d = state_->display;
    state_->window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, state_->atom("CLIPBOARD_MANAGER"), state_->window, CurrentTime);
    // The owner is read back from the server, as setting it does not tell whether it took effect.
    state_->owner = XGetSelectionOwner(d, state_->atom("CLIPBOARD_MANAGER")) == state_->window;
    XSync(d, False);
    // Started last, when the window, the silent flag and the ownership are settled. The thread
    // holds a plain pointer to the state, which stays valid because the destructor joins before
    // the state is freed.
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

ClipboardManagerStandIn::~ClipboardManagerStandIn() {
    // There is no thread to join when the display did not open. The join must come before the
    // connection is closed, since run() uses it; closing also removes the window and its
    // selections.
    if (state_->thread.joinable()) {
        state_->stop = true;
        state_->thread.join();
    }
    if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool ClipboardManagerStandIn::ready() const { return state_->owner; }

std::vector<std::string> ClipboardManagerStandIn::saved_targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->saved;
}

int ClipboardManagerStandIn::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace test_support
