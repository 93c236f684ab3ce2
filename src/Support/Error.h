#pragma once
// Failures are values with the system's own short text. Each layer's error type derives from
// `Error`; one form per layer: a `Task` carries its error as an exception, synchronous code
// returns `Expected<T, E>` (or `Expected<void, E>`), errors wrapped in `Unexpected`.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillstar {

class Error : public std::exception {
public:
    virtual std::string description() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string what_;
};

// The platform-neutral cancellation error: a cancelled task ends with it at its next suspension.
class CancelledError final : public Error {
public:
    std::string description() const override { return "已取消"; }
};

// An awaited operation ran past its time limit.
class TimeoutError final : public Error {
public:
    std::string description() const override { return "操作超时"; }
};

// A failure that carries only its text.
class TextError : public Error {
public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    std::string description() const override { return text_; }

private:
    std::string text_;
};

// The description of whatever an exception_ptr holds.
std::string describe(const std::exception_ptr& error);
bool isCancellation(const std::exception_ptr& error);

// What an exception_ptr holds, as `E`, when it is one; nothing for a null pointer.
template <typename E>
std::optional<E> errorAs(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// The error side of an Expected, named so that a value and an error can never be taken for
// each other, even when their types convert: `return makeUnexpected(FileError::NotFound);`.
template <typename E>
class Unexpected {
public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_;
};
template <typename E>
Unexpected(E) -> Unexpected<E>;

template <typename E>
Unexpected<std::decay_t<E>> makeUnexpected(E&& error) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// A value or an error, for synchronous code (a Task throws instead). A value converts
// implicitly; an error only through Unexpected.
template <typename T, typename E>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
        requires std::is_constructible_v<E, G>
    Expected(Unexpected<G> error) : v_(std::in_place_index<1>, std::move(error).error()) {}
    // A bare error is refused: it must be wrapped in Unexpected.
    template <typename U>
        requires(std::is_same_v<std::remove_cvref_t<U>, E> && !std::is_same_v<std::remove_cvref_t<U>, T>)
    Expected(U&&) = delete;

    bool hasValue() const { return v_.index() == 0; }
    explicit operator bool() const { return hasValue(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    E& error() { return std::get<1>(v_); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

// Success without a value, or an error.
template <typename E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <typename G>
        requires std::is_constructible_v<E, G>
    Expected(Unexpected<G> error) : error_(std::in_place, std::move(error).error()) {}
    template <typename U>
        requires std::is_same_v<std::remove_cvref_t<U>, E>
    Expected(U&&) = delete;

    bool hasValue() const { return !error_; }
    explicit operator bool() const { return hasValue(); }
    E& error() { return *error_; }
    const E& error() const { return *error_; }

private:
    std::optional<E> error_;
};

}  // namespace quillstar
