// Errors as values: a text code, a message, optional details and hint, and the
// HTTP status that fits when the error crosses a wire.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace corvanta {

struct Error {
    std::string code;     // text code, e.g. "PGRST116", "23505", "network", "bad-request"
    std::string message;  // for developers and logs; screens map codes to catalogue texts
    std::string details;
    std::string hint;
    int status = 500;     // HTTP status when sent over the wire

    Error() = default;
    Error(std::string c, std::string m, int s = 500, std::string d = {}, std::string h = {})
        : code(std::move(c)), message(std::move(m)), details(std::move(d)), hint(std::move(h)),
          status(s) {}

    // "code: message" for logs.
    std::string describe() const { return code.empty() ? message : code + ": " + message; }
};

// Result<T>: a value or an Error. Result<void> carries only success or the error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(v_); }
    Error& error() { assert(!ok()); return std::get<1>(v_); }

    T valueOr(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const { assert(!ok_); return error_; }
    Error& error() { assert(!ok_); return error_; }

private:
    Error error_;
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace corvanta
