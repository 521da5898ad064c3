#pragma once
// The console output's filter, read from the TILOMA_LOG environment
// variable: comma-separated directives, each a level for every module
// ("warn"), a module path with a level ("audio::capture=debug") or a module
// path alone (every level of that module), optionally followed by "/" and a
// regular expression that the message must contain ("info/timeout").
//
// A record passes when the most specific directive naming its target (the
// module itself or a module above it; a bare level names every module)
// admits its level, and the message matches the expression when one is
// given. A target that no directive names does not pass.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace logging {

inline constexpr const char* kFilterVariable = "TILOMA_LOG";

class ConsoleFilter {
public:
    // Info and more severe records of every module.
    ConsoleFilter();

    // An expression that is empty or only white space gives the default
    // filter. Directives with an unknown level and an expression that does
    // not compile are left out, each with a line in problems.
    static ConsoleFilter parse(std::string_view expression, std::vector<std::string>* problems = nullptr);

    // From TILOMA_LOG; problems are printed to standard error.
    static ConsoleFilter from_environment();

    bool admits(std::string_view target, spdlog::level::level_enum level, std::string_view message) const;

private:
    struct Directive {
        std::string module;  // empty: every module
        spdlog::level::level_enum minimum;  // off: nothing
    };
    struct MessagePattern;

    std::vector<Directive> directives_;
    std::shared_ptr<const MessagePattern> pattern_;
};

}  // namespace logging
