#include "llm/progress.h"

namespace llm::progress {

std::string_view stage_log_name(LlmStage stage) {
    static constexpr std::array<std::string_view, 5> names = {"Loading", "Tokenizing", "Decoding", "Generating",
                                                              "Complete"};
    return names[static_cast<std::size_t>(stage)];
}

}  // namespace llm::progress
