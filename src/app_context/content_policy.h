#pragma once
// The content-security policy every page is served with: scripts, styles,
// images and fonts of the page's own origin only (the page table), no
// inline script or style except those whose hashes the page's entry
// carries, and connections to its own origin (the loopback bridge) only.
// Nothing from a remote origin loads.

#include <string>

#include "app_context/page_table.h"

namespace app_context {

std::string content_security_policy(const PageEntry& page);

}  // namespace app_context
