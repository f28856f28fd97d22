// Errors as values: one Error type carried back to main, which alone prints it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quillmar {

struct Error {
  std::string message;  // the whole text, causes included ("context: cause")
  int sys_errno = 0;    // errno of the system call at the root of the chain, 0 when none
  // Which kind of failure this is, for the few callers that must tell kinds apart; each
  // component names its own kinds (http::kNotBuilt). 0 when none; Wrap does not keep it.
  int kind = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A plain error without a cause.
inline Error MakeError(std::string message) { return Error{std::move(message), 0}; }

// "context: cause", keeping the cause's errno so callers can still test it.
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message;
  return Error{std::move(message), cause.sys_errno};
}

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(MakeError(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace quillmar
