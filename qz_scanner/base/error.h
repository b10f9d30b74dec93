// The one error type of the scanner: a message text and nothing more. Operations that can
// fail return Result<T> (a value or an Error) or Status (nothing or an Error); nothing is
// thrown across a package boundary.
//
// Wrapping follows the scanner's convention: the outer text repeats the inner one in
// brackets, as in "Failed to start the local server: [<inner>]". Error texts never carry a
// URL with a credential, a token or a secret: callers build them from the safe parts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // "<prefix>[<inner>]<suffix>", the scanner's way of wrapping one failure in another.
  static Error Wrap(std::string_view prefix, const Error& inner, std::string_view suffix = "]") {
    std::string text(prefix);
    text += '[';
    text += inner.message_;
    text += suffix;
    return Error(std::move(text));
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace base
