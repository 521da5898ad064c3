// A clipboard manager stand-in on the test display: it owns
// CLIPBOARD_MANAGER and, on a SAVE_TARGETS request, reads the listed forms
// from the clipboard's owner, takes the clipboard and serves them. Silent,
// it takes the request and never answers. Kept apart from the tests:
// Xlib's macros clash with gtest's names.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace test_support {

class ClipboardManagerStandIn {
public:
    ClipboardManagerStandIn(const std::string& display, bool silent = false);
    ~ClipboardManagerStandIn();
    ClipboardManagerStandIn(const ClipboardManagerStandIn&) = delete;
    ClipboardManagerStandIn& operator=(const ClipboardManagerStandIn&) = delete;

    // Whether it owns CLIPBOARD_MANAGER.
    bool ready() const;

    // The targets it was asked to save (the last request), and how many
    // SAVE_TARGETS requests came.
    std::vector<std::string> saved_targets() const;
    int requests() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace test_support
