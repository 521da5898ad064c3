#pragma once
// Routing the pages' command calls to their bodies.

#include <string_view>

#include "dispatcher/call.h"
#include "dispatcher/context.h"
#include "dispatcher/table.h"

namespace dispatcher {

// Runs a command of the table: false, the call left alone, when no command
// has that name. Otherwise true at once, and the call is answered when its
// body ends: a sync body inline when this is the main thread (else posted
// there, in call order), an async body as a task of its own. The arguments
// are read first; the first that cannot be read is the answer and the body
// does not run.
bool invoke_handler(Context& context, CommandCall& call);

// Reads the call's arguments, runs the entry's body on this thread and
// answers. Nothing thrown leaves it: a body that throws (out of memory
// included) is answered "command {} failed: {}".
void run_call(Context& context, const CommandEntry& entry, CommandCall& call);

// The shell's side of a call: the calling window's grants (a refusal is
// the answer), then "plugin:<name>|<command>" to the plugin table, any
// other name to invoke_handler; a name neither knows is answered
// "Command {} not found".
void handle_call(Context& context, CommandCall call);

}  // namespace dispatcher
