#pragma once
// Failures are values with the system's own short text. Each layer's error type derives from
// `Error`; a `Task` carries one as an exception, synchronous code returns `Expected<T, E>`.

#include <exception>
#include <string>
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

// A value or an error, for synchronous code.
template <typename T, typename E>
class Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    bool hasValue() const { return v_.index() == 0; }
    explicit operator bool() const { return hasValue(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    E& error() { return std::get<1>(v_); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

}  // namespace quillstar
