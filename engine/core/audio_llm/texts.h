// The message texts a family hands the chassis: printf formats checked at
// compile time against the arguments the chassis passes with them.
#pragma once

#include <cstddef>
#include <type_traits>

#include "core/log.h"
#include "transcribe.h"

namespace transcribe::audio_llm {

// An argument the chassis passes: int (%d), long long (%lld), a C string (%s).
enum class Arg { i, ll, s };

namespace detail {

// True when every conversion of `format` takes the next argument of `args`
// in turn; a format may use fewer arguments than are passed (the rest are
// ignored), never more. Flags, width and precision are allowed.
consteval bool conversions_fit(const char* format, const Arg* args, size_t n) {
    size_t next = 0;
    for (const char* c = format; *c != '\0'; ++c) {
        if (*c != '%') continue;
        ++c;
        if (*c == '%') continue;
        while (*c == '-' || *c == '+' || *c == ' ' || *c == '#' || *c == '0') ++c;
        while (*c >= '0' && *c <= '9') ++c;
        if (*c == '.') {
            ++c;
            while (*c >= '0' && *c <= '9') ++c;
        }
        Arg a = Arg::i;
        if (c[0] == 'l' && c[1] == 'l' && (c[2] == 'd' || c[2] == 'i')) {
            a = Arg::ll;
            c += 2;
        } else if (*c == 's') {
            a = Arg::s;
        } else if (*c != 'd' && *c != 'i') {
            return false;
        }
        if (next >= n || args[next] != a) return false;
        ++next;
    }
    return true;
}

template <typename T>
constexpr bool passes_as(Arg a) {
    switch (a) {
        case Arg::i: return std::is_same_v<T, int>;
        case Arg::ll: return std::is_same_v<T, long long>;
        case Arg::s: return std::is_same_v<T, const char*>;
    }
    return false;
}

}  // namespace detail

// A format taking the arguments A... (or a prefix of them); empty means the
// family has no such message.
template <Arg... A>
struct Text {
    const char* format = nullptr;

    constexpr Text() = default;
    consteval Text(const char* text) : format(text) {
        constexpr Arg args[sizeof...(A) + 1] = {A..., Arg::i};
        if (!detail::conversions_fit(text, args, sizeof...(A))) throw "message format does not fit its arguments";
    }
    explicit constexpr operator bool() const { return format != nullptr; }
};

// Logs `text` with its arguments (int, long long, const char*), nothing
// when it is empty.
template <Arg... A, typename... V>
void log_text(transcribe_log_level level, const Text<A...>& text, V... values) {
    static_assert(sizeof...(A) == sizeof...(V), "a text is logged with all of its arguments");
    static_assert((detail::passes_as<V>(A) && ...), "argument types differ from the text's");
    if (text.format == nullptr) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    log_msg(level, text.format, values...);
#pragma GCC diagnostic pop
}

}  // namespace transcribe::audio_llm
