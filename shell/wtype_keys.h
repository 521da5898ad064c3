#pragma once
// The paste keys on wlroots compositors without the RemoteDesktop portal:
// wtype (the virtual-keyboard protocol), run without a shell. Each wtype
// run is a keyboard of its own whose keys end with it, so a keyboard here
// gathers its key steps, with the pauses between them, and sends them in
// one run when flushed.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_input.h"
#include "process/runner.h"

namespace shell {

class WtypeKeys final : public platform::KeySynthesis {
public:
    // works: what probe answered; the runner outlives the keys.
    WtypeKeys(process::CommandRunner& runner, bool works) : runner_(runner), works_(works) {}

    // Whether wtype reaches the compositor (a run that only pauses).
    static bool probe(process::CommandRunner& runner);

    bool can_synthesize_keys() override { return works_; }
    std::string keys_denial() override;
    utils::Result<std::unique_ptr<platform::Keyboard>> create_keyboard() override;

private:
    process::CommandRunner& runner_;
    bool works_;
};

// wtype's arguments for one key step: "-M ctrl", "-P v", "-k v", …
std::vector<std::string> wtype_step(platform::Key key, char step);

}  // namespace shell
