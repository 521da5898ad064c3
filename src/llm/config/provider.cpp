/*
 * Supplies the "5m" keep-alive that a new provider instance starts with.
 */
#include "llm/config/provider.h"

namespace llm::config {

std::string default_keep_alive() { return "5m"; }

}  // namespace llm::config
