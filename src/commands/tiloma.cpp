/*
 * Connects the pages with the correction log, the clip store, the learned terms and the language
 * model. Most commands pass one call on, while tiloma_candidates builds a request, asks the model
 * and filters its answer. Errors are returned as they came.
 */
#include "commands/tiloma.h"

#include "correction_events/frontmost.h"
#include "correction_events/page_log.h"
#include "logging/logging.h"
#include "memory/model_call.h"
#include "memory/terms.h"
#include "respeak/clips.h"
#include "utils/text.h"

namespace commands::tiloma {

utils::Result<void> tiloma_log(const json::Value& event) { return append_page_log(event); }

utils::Result<std::string> tiloma_save_wav(const std::vector<std::uint8_t>& data) {
    auto path = respeak::process_clips().save(data);
    if (!path) return std::move(path).take_error();
    // A path may hold bytes that are not valid UTF-8, so the returned text can differ from the
    // real file name.
    return utils::to_valid_utf8(path->string());
}

utils::Result<bool> tiloma_learn(config::AppServices& services, events::EventSink& events, const std::string& wrong,
                                 const std::string& right) {
    auto status = commands::tiloma_memory::learn_term(services, events, wrong, right, frontmost_bundle());
    if (!status) return std::move(status).take_error();
    // Every other status is a success that answers false.
    return *status == "approved";
}

utils::Result<std::vector<std::string>> tiloma_candidates(const config::AppServices& services,
                                                          const CandidateRequest& request) {
    namespace memory = commands::tiloma_memory;
    auto service = memory::global_model_service(services, kCandidatePrompt, kCandidateTemperature, kCandidateLimit);
    if (!service) return std::move(service).take_error();
    // Read once for both the question and the filtering, so the two work with the same words.
    const memory::HintWords hints = memory::hint_words(services);
    CandidateMessage message = candidate_message(request, hints);

    auto answer = memory::ask_model(std::move(*service), std::move(message.text), kCandidateLimit);
    // The answer goes in unchecked, since a failed one is also turned into the error there. Only
    // message.text was moved away; respoken is still intact.
    auto candidates = candidates_from_answer(std::move(answer), request.selected, message.respoken, hints.words);
    if (!candidates) return candidates;
    // Dictated text stays out of the log above debug level.
    const auto log = logging::logger("commands::tiloma");
    log->info("[tiloma] {} candidates", candidates->size());
    log->debug("[tiloma] {} candidates for {}", candidates->size(), utils::debug_quoted(request.selected));
    return candidates;
}

}  // namespace commands::tiloma
