// Errors as values: a message, a short kind name and optional structured detail.
#pragma once

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class JsonWriter;

// Structured data an error kind carries beyond its message (for example a database server's error
// report). Only kinds with public fields have one; it decides the error's JSON form.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // Writes the error's public fields as one JSON object.
  virtual void WriteJson(JsonWriter& out) const = 0;
};

// The name of an error's type, reported as "errorType" by the invocation loop and used to tell
// kinds apart. Made only from a string literal, so the text it refers to lives as long as the
// program.
class ErrorKind {
 public:
  template <std::size_t N>
  consteval ErrorKind(const char (&text)[N]) : text_(text, N - 1) {}

  constexpr std::string_view text() const { return text_; }
  friend constexpr bool operator==(ErrorKind a, ErrorKind b) { return a.text_ == b.text_; }
  friend std::ostream& operator<<(std::ostream& out, ErrorKind kind);

 private:
  std::string_view text_;
};

// An error value: cheap to move, copyable.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = "errorString",
                 std::shared_ptr<const ErrorDetail> detail = nullptr)
      : message_(std::move(message)), kind_(kind), detail_(std::move(detail)) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const ErrorDetail* detail() const { return detail_.get(); }
  const std::shared_ptr<const ErrorDetail>& shared_detail() const { return detail_; }

  // Errors of a kind without detail serialise as {}; others by their detail.
  void WriteJson(JsonWriter& out) const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// A value or an error. Must-use: dropping one drops its error unseen, so the compiler warns;
// where ignoring a failure is right, say why and cast to void.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

// Success or an error; must-use like Result.
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = "errorString") {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace base

// Evaluates an expression yielding std::expected; on failure returns its error from the caller.
#define POSTS_CONCAT_INNER(a, b) a##b
#define POSTS_CONCAT(a, b) POSTS_CONCAT_INNER(a, b)
#define POSTS_TRY(expr)                                       \
  do {                                                        \
    if (auto _try_result = (expr); !_try_result) [[unlikely]] \
      return std::unexpected(std::move(_try_result).error()); \
  } while (0)
// Declares `lhs` from the value of an expected expression, or returns its error.
#define POSTS_TRY_ASSIGN(lhs, expr) \
  POSTS_TRY_ASSIGN_IMPL(POSTS_CONCAT(_try_value_, __LINE__), lhs, expr)
#define POSTS_TRY_ASSIGN_IMPL(tmp, lhs, expr)       \
  auto tmp = (expr);                                \
  if (!tmp) [[unlikely]]                            \
    return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
