#pragma once
// The application's per-window grants as the dispatcher's grant check.

#include <memory>

#include "app_context/grants.h"
#include "dispatcher/context.h"

namespace dispatcher {

// The shell's path variables: $APPDATA and $APPLOCALDATA the per-application
// data folder, $RESOURCE the program's resources folder, $TEMP the
// temporary folder.
app_context::PathVariables shell_path_variables();

// Checks each call with the authority (its argument object read for the
// path and URL scopes).
GrantCheck window_grant_check(std::shared_ptr<const app_context::CommandAuthority> authority);

// The authority over the application's grants and the shell's folders.
GrantCheck application_grant_check();

// Whether the calling window may make that call under context's grants
// (every call passes while none are set). For the transports' own
// operations that do not go through handle_call.
utils::Result<void> check_grant(const Context& context, std::string_view window_label, std::string_view command,
                                const Payload& payload = std::string("{}"));

}  // namespace dispatcher
