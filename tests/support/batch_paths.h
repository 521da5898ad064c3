// The path choice of an audio-LLM family's batch slot: the cases that must
// take the one-by-one path (one utterance, flash attention off, tensor
// dumps on) beside a batch that may run batched, each run with its
// environment set and the dump facility read again.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/debug.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"

namespace test_support {

struct BatchPathCase {
    const char* label;
    int n;              // utterances
    const char* env;    // set for the case, or null
    const char* value;
    bool serial;        // the one-by-one path is expected
};

// Calls fn once per case inside its environment (the session must be made
// inside fn, since the flash flags are read when a session starts).
inline void for_each_batch_path(const std::string& name, const std::function<void(const BatchPathCase&)>& fn) {
    const std::string dump_dir = temp_path(name);
    std::filesystem::create_directories(dump_dir);
    const BatchPathCase cases[] = {
        {"two utterances", 2, nullptr, nullptr, false},
        {"one utterance", 1, nullptr, nullptr, true},
        {"no flash", 2, "TRANSCRIBE_NO_FLASH", "1", true},
        {"dumps", 2, "TRANSCRIBE_DUMP_DIR", dump_dir.c_str(), true},
    };
    for (const BatchPathCase& c : cases) {
        ScopedEnv env(c.env != nullptr ? c.env : "TILOMA_UNUSED", c.value);
        transcribe::debug::reset_state();
        fn(c);
    }
    transcribe::debug::reset_state();
}

}  // namespace test_support
