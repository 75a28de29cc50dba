// Error values and the Result type that every fallible operation returns.
//
// Errors travel up unchanged as their text; only the kind is ever inspected
// (an invalid OpenAccess session makes the next connection log in afresh,
// a restart-watcher error tells directory mode to restart a daemon, a
// not-found error tells it that a configuration file was deleted, a fenced
// state write tells a daemon that its site has moved to another host). Code
// never matches an error's text to learn what happened.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace base {

enum class ErrorKind {
  kPlain,
  kInvalidSession,  // the stored OpenAccess session is no longer accepted
  kRestartWatcher,  // directory mode must restart the daemon
  kNotFound,        // the file, directory or stored key asked for does not exist
  kRefused,         // the peer understood the request and refused it (HTTP 4xx but 401)
  kUnavailable,     // the peer could not be reached (every etcd endpoint down), or did not
                    // answer in time: the outcome of a write is unknown
  kFenced,          // a write refused because the site is owned by another host now
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kPlain)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kPlain;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

// Shorthand for returning a failure: `return base::Fail("no such file");`
inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kPlain) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

inline Status Ok() { return {}; }

}  // namespace base
