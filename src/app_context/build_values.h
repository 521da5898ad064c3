#pragma once
// Values set at configure time (app_context.cmake).

#include <string_view>

namespace app_context::build_values {

std::string_view version();
std::string_view update_service_base();
std::string_view updater_pubkey();

}  // namespace app_context::build_values
