/*
 * Parses a filter expression into a list of module directives plus an optional message pattern,
 * then decides for each record whether it passes. Parsing cuts the pattern off at the first slash
 * before it splits the rest at commas. A bare level is stored with an empty module name, which
 * matches every target at the lowest rank, so directives that name a module override it.
 */
#include "logging/console_filter.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>

namespace logging {

// Defined here so that the header needs no regex include; copies of a filter share one compiled
// expression through the pointer.
struct ConsoleFilter::MessagePattern {
    std::regex expression;
};

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Only a is lower-cased, so b must be given in lower case, as the names in level_named are.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char lower = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (lower != b[i]) return false;
    }
    return true;
}

std::optional<spdlog::level::level_enum> level_named(std::string_view text) {
    struct Name {
        std::string_view text;
        spdlog::level::level_enum level;
    };
    static constexpr Name names[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
    };
    for (const Name& name : names) {
        if (equals_ignoring_case(text, name.text)) return name.level;
    }
    return std::nullopt;
}

// The target is the module or lies below it.
bool names_target(std::string_view module, std::string_view target) {
    if (module.empty()) return true;
    if (!target.starts_with(module)) return false;
    // "audio" covers "audio" and "audio::capture" but not "audiobook", whose remainder lacks the
    // separator.
    return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

}  // namespace

ConsoleFilter::ConsoleFilter() : directives_{{"", spdlog::level::info}} {}

ConsoleFilter ConsoleFilter::parse(std::string_view expression, std::vector<std::string>* problems) {
    const auto problem = [&](std::string text) {
        if (problems != nullptr) problems->push_back(std::move(text));
    };
    ConsoleFilter filter;
    expression = trim(expression);
    if (expression.empty()) return filter;

    std::string_view directives = expression;
    const std::size_t slash = expression.find('/');
    if (slash != std::string_view::npos) {
        directives = expression.substr(0, slash);
        // Only the first slash separates; later ones belong to the expression, so "info/a/b"
        // searches for "a/b".
        const std::string pattern(expression.substr(slash + 1));
        try {
            filter.pattern_ = std::make_shared<const MessagePattern>(MessagePattern{std::regex(pattern)});
        } catch (const std::regex_error& error) {
            // pattern_ stays empty here, so the directives still apply, without a message test.
            problem("invalid message expression '" + pattern + "': " + error.what());
        }
    }

    // Drops the constructor's info directive, which would otherwise admit info records of modules
    // the expression does not name.
    filter.directives_.clear();
    while (!directives.empty()) {
        const std::size_t comma = directives.find(',');
        const std::string_view directive = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (directive.empty()) continue;

        const std::size_t equals = directive.find('=');
        if (equals == std::string_view::npos) {
            if (const auto level = level_named(directive)) {
                filter.directives_.push_back({"", *level});
            } else {
                // A word that is no level is taken as a module, so a misspelt level such as "wran"
                // reports no problem.
                filter.directives_.push_back({std::string(directive), spdlog::level::trace});
            }
            continue;
        }
        const std::string_view module = trim(directive.substr(0, equals));
        const auto level = level_named(trim(directive.substr(equals + 1)));
        if (module.empty() || !level) {
            problem("invalid directive '" + std::string(directive) + "', ignoring it");
            continue;
        }
        filter.directives_.push_back({std::string(module), *level});
    }
    // Reached with nothing usable, as in "/timeout" or "audio=loud"; the default level then
    // applies, together with any pattern.
    if (filter.directives_.empty()) filter.directives_.push_back({"", spdlog::level::info});
    return filter;
}

ConsoleFilter ConsoleFilter::from_environment() {
    const char* value = std::getenv(kFilterVariable);
    if (value == nullptr) return ConsoleFilter();
    std::vector<std::string> problems;
    ConsoleFilter filter = parse(value, &problems);
    for (const std::string& problem : problems) std::fprintf(stderr, "%s: %s\n", kFilterVariable, problem.c_str());
    return filter;
}

bool ConsoleFilter::admits(std::string_view target, spdlog::level::level_enum level, std::string_view message) const {
    // The longest matching module name decides: with "warn,audio=debug" a debug record of
    // "audio::capture" passes and one of "net" does not.
    const Directive* best = nullptr;
    for (const Directive& directive : directives_) {
        // Later directives for the same module win.
        if (names_target(directive.module, target) &&
            (best == nullptr || directive.module.size() >= best->module.size())) {
            best = &directive;
        }
    }
    // Off needs its own test, since a record carrying the level off would not be below it.
    if (best == nullptr || best->minimum == spdlog::level::off || level < best->minimum) return false;
    if (pattern_ && !std::regex_search(message.begin(), message.end(), pattern_->expression)) return false;
    return true;
}

}  // namespace logging
