// The binding's single error type and its result-or-error return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tonvera/result.h"

namespace tonvera::error {

enum class Kind {
    InvalidArgument,  // engine 1 and 9; the binding's length limit
    NotImplemented,   // 2
    FileNotFound,     // 3
    LoadFailed,       // 4, 5, 6
    OutOfMemory,      // 7
    BackendError,     // 8
    Unsupported,      // 10, 11, 12, 15, 16
    AbiMismatch,      // 14
    InputTooLong,     // 17
    Aborted,          // 13, with an optional partial transcript
    Truncated,        // 18, with an optional partial transcript
    VersionMismatch,  // the version gate
    InteriorNul,      // a text for the engine holds a NUL byte
    ModelBusy,        // the stream slot rules
    Other,            // any other status
};

class Error {
public:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    static Error interior_nul(size_t position);
    // Aborted or Truncated carrying what the engine produced.
    static Error with_partial(Kind kind, std::string message, std::optional<result::Transcript> partial);

    Kind kind() const { return kind_; }
    // Empty for InteriorNul, which carries only the position.
    const std::string& message() const { return message_; }
    size_t nul_position() const { return nul_position_; }
    const std::optional<result::Transcript>& partial() const { return partial_; }

    // The variant's fixed prefix followed by the message.
    std::string display() const;

private:
    Kind kind_;
    std::string message_;
    size_t nul_position_ = 0;
    std::optional<result::Transcript> partial_;
};

// The error for a non-zero engine status, with a context such as "run".
Error error_for_status(int32_t status, std::string_view context);

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only on success.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only on failure.
    const Error& error() const { return std::get<1>(state_); }
    Error&& take_error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }
    Error&& take_error() && { return std::move(*error_); }

private:
    std::optional<Error> error_;
};

// Nothing for status 0, else error_for_status.
Result<void> check(int32_t status, std::string_view context);

}  // namespace tonvera::error

namespace tonvera {
using error::Error;
using error::Result;
}  // namespace tonvera
