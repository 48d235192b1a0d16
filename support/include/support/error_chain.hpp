// ErrorChain: the one error value that crosses module boundaries, and the
// small Result type that carries either a value or an ErrorChain.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// An outermost message over an ordered list of causes, innermost last.
class ErrorChain {
 public:
  explicit ErrorChain(std::string message) : message_(std::move(message)) {}
  ErrorChain(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // A failure that ends the process without the error report: the entry
  // writes the message as a diagnostic and exits unsuccessfully.
  static ErrorChain fatal(std::string message) {
    ErrorChain chain(std::move(message));
    chain.fatal_ = true;
    return chain;
  }

  // Puts a context message over this chain: the old message becomes the
  // first cause.
  [[nodiscard]] ErrorChain context(std::string message) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  bool is_fatal() const { return fatal_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  bool fatal_ = false;
};

// The error report as it is written to standard error, final line break
// included.
std::string render_error_report(const ErrorChain& error);

// The system's description of an error number in the form
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// A value of T or an ErrorChain.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}           // NOLINT: implicit by design
  Result(ErrorChain error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  ErrorChain& error() & { return std::get<1>(state_); }
  const ErrorChain& error() const& { return std::get<1>(state_); }
  ErrorChain&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, ErrorChain> state_;
};

// Success without a value, or an ErrorChain.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ErrorChain error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  ErrorChain& error() & { return error_; }
  const ErrorChain& error() const& { return error_; }
  ErrorChain&& error() && { return std::move(error_); }

 private:
  ErrorChain error_{std::string()};
  bool failed_ = false;
};

using Status = Result<void>;
