/*
 * Turns a body's C++ signature into a table row while compiling. Signature takes the argument
 * types from the function pointer, entry pairs them with the keys and type names, and run is
 * instantiated once per body as the row's runner. At call time run_with reads the arguments in row
 * order, stops at the first failure, calls the body and passes its result through to_answer. The
 * row and the runner use the same type list, so they cannot disagree on types; the keys are
 * matched by position only.
 */
#pragma once
// Building the table's rows from the bodies' signatures. A body is
//   R body(Invocation&, A1, A2, …)
// where each A is an argument type (std::optional for an optional one) and R
// is a value, utils::Result<T> or utils::Result<void> (answered null). The
// row gives the keys in the same order:
//   wired<&load_model_by_id>("load_model_by_id", Kind::async, "models", "modelId", "skipMemoryCheck")
// A command whose body is not built yet names its argument types instead:
//   later<std::uint32_t, std::uint32_t>("load_history_paged", Kind::sync, "history", "page", "pageSize")
// Included only by the table.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dispatcher/arguments.h"
#include "dispatcher/table.h"
#include "json/codec.h"

namespace dispatcher::rows {

// A text usable as a template argument.
template <std::size_t N>
struct FixedText {
    char text[N]{};
    // N includes the literal's closing zero, so view drops one: "text" has N = 5 and a view of 4
    // bytes. The member is public because a class used as a template argument must have only
    // public members.
    constexpr FixedText(const char (&source)[N]) { std::copy_n(source, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The argument of a command whose record type is not built yet: any object
// or array is accepted as it is; Name is what an error says was expected.
template <FixedText Name>
struct PendingRecord {
    json::Value value;
};

// ---- Type names of the table ----------------------------------------------

template <class T>
struct Label;
template <>
struct Label<std::string> {
    static constexpr std::string_view text = "text";
};
template <>
struct Label<bool> {
    static constexpr std::string_view text = "bool";
};
template <>
struct Label<std::uint32_t> {
    static constexpr std::string_view text = "u32";
};
template <>
struct Label<std::uint64_t> {
    static constexpr std::string_view text = "u64";
};
template <>
struct Label<std::int32_t> {
    static constexpr std::string_view text = "i32";
};
// This full specialization wins over the general vector one below, so a byte list is called
// "bytes" and needs no name for a single byte.
template <>
struct Label<std::vector<std::uint8_t>> {
    static constexpr std::string_view text = "bytes";
};
template <>
struct Label<json::Value> {
    static constexpr std::string_view text = "JSON value";
};
template <class T>
    requires json::HasRecord<T>
struct Label<T> {
    static constexpr std::string_view text = json::Record<T>::expecting;
};
template <FixedText Name>
struct Label<PendingRecord<Name>> {
    static constexpr std::string_view text = Name.view();
};
// The name is that of the inner type; that the argument may be missing is told by the row's
// required flag.
template <class T>
struct Label<std::optional<T>> : Label<T> {};
template <class T>
struct Label<std::vector<T>> {
    static constexpr std::string_view prefix = "list of ";
    // The joined text needs storage that lasts as long as the program, since text is only a view.
    // "list of " and "text" make 12 bytes with no closing zero, so the view carries its size.
    static constexpr auto storage = [] {
        std::array<char, prefix.size() + Label<T>::text.size()> out{};
        std::copy(prefix.begin(), prefix.end(), out.begin());
        std::copy(Label<T>::text.begin(), Label<T>::text.end(), out.begin() + prefix.size());
        return out;
    }();
    static constexpr std::string_view text{storage.data(), storage.size()};
};

// ---- Answers ----------------------------------------------------------------

template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<utils::Result<T>> = true;

template <class R>
Answer to_answer(R&& value) {
    using T = std::remove_cvref_t<R>;
    // Must come before the general result case: is_result is true for Result<void> as well, but
    // that one has no value to convert.
    if constexpr (std::is_same_v<T, utils::Result<void>>) {
        if (!value) return std::move(value).take_error();
        return json::Value(nullptr);
    } else if constexpr (is_result<T>) {
        if (!value) return std::move(value).take_error();
        return json::to_value(*value);
    } else {
        return json::to_value(value);
    }
}

// ---- Rows ---------------------------------------------------------------------

template <class F>
struct Signature;
// Matches only a plain function whose first parameter is Invocation&; any other body stops the
// build here.
template <class R, class... A>
struct Signature<R (*)(Invocation&, A...)> {
    using Arguments = std::tuple<A...>;
};

template <auto Body, class... A, std::size_t... I>
Answer run_with(Invocation& call, const Arguments& arguments, std::type_identity<std::tuple<A...>>,
                std::index_sequence<I...>) {
    // One slot per argument, filled as it is read, so no type needs a default constructor. For an
    // optional argument the outer layer means "read" and the inner one "sent".
    [[maybe_unused]] std::tuple<std::optional<A>...> values;
    [[maybe_unused]] std::optional<utils::Error> error;
    [[maybe_unused]] const auto read = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        using T = std::tuple_element_t<J, std::tuple<A...>>;
        auto value = read_argument<T>(arguments, call.entry.name, call.entry.args[J].key);
        if (!value) {
            error = std::move(value).take_error();
            return false;
        }
        std::get<J>(values).emplace(std::move(*value));
        return true;
    };
    // The fold runs left to right and stops at the first false, so error holds the first failure.
    // With no arguments it is true and the body runs.
    if (!(read(std::integral_constant<std::size_t, I>{}) && ...)) return *std::move(error);
    return to_answer(Body(call, std::move(*std::get<I>(values))...));
}

template <auto Body>
Answer run(Invocation& call, const Arguments& arguments) {
    using Args = typename Signature<decltype(Body)>::Arguments;
    return run_with<Body>(call, arguments, std::type_identity<Args>{},
                          std::make_index_sequence<std::tuple_size_v<Args>>{});
}

// The parameters are unused but stay in the signature, so run still reads the arguments and
// reports a bad one before this text.
template <class... A>
utils::Result<void> not_available(Invocation& call, A...) {
    return utils::fail(fmt::format("{}: not available yet", call.entry.name));
}

template <class... A, class... Keys>
consteval CommandEntry entry(std::string_view name, Kind kind, std::string_view area, Runner runner, bool built,
                             Keys... keys) {
    static_assert(sizeof...(A) == sizeof...(Keys), "one key per argument");
    static_assert(sizeof...(A) <= kMaxArguments);
    CommandEntry out{.name = name, .kind = kind, .area = area, .args = {}, .arg_count = sizeof...(A),
                     .run = runner, .built = built};
    [[maybe_unused]] const std::array<std::string_view, sizeof...(Keys)> names{std::string_view(keys)...};
    // For the row of load_model_by_id, slot 0 becomes modelId, "text", required, and slot 1
    // skipMemoryCheck, "bool", not required.
    [[maybe_unused]] std::size_t index = 0;
    ((out.args[index] = ArgSpec{names[index], Label<A>::text, !json::is_optional_v<A>}, ++index), ...);
    return out;
}

// Unpacks the tuple that Signature gives back into the separate types entry needs.
template <class Args>
struct EntryOf;
template <class... A>
struct EntryOf<std::tuple<A...>> {
    template <class... Keys>
    static consteval CommandEntry make(std::string_view name, Kind kind, std::string_view area, Runner runner,
                                       bool built, Keys... keys) {
        return entry<A...>(name, kind, area, runner, built, keys...);
    }
};

template <auto Body, class... Keys>
consteval CommandEntry wired(std::string_view name, Kind kind, std::string_view area, Keys... keys) {
    using Args = typename Signature<decltype(Body)>::Arguments;
    return EntryOf<Args>::make(name, kind, area, &run<Body>, true, keys...);
}

template <class... A, class... Keys>
consteval CommandEntry later(std::string_view name, Kind kind, std::string_view area, Keys... keys) {
    return entry<A...>(name, kind, area, &run<&not_available<A...>>, false, keys...);
}

}  // namespace dispatcher::rows

template <dispatcher::rows::FixedText Name>
struct json::Codec<dispatcher::rows::PendingRecord<Name>> {
    static utils::Result<dispatcher::rows::PendingRecord<Name>> read(const Value& value) {
        // Only the outer shape is checked; the value is kept whole.
        if (!value.is_object() && !value.is_array()) return invalid_type(value, Name.view());
        return dispatcher::rows::PendingRecord<Name>{value};
    }
};
