#pragma once

// An application-store operation that was refused. Screens show the message
// alone, so it is the Arabic text the user reads.

#include <QString>
#include <exception>
#include <stdexcept>
#include <string>

namespace korvel::app {

class StoreError : public std::runtime_error {
 public:
  enum class Kind {
    InvalidArgument,  // the input was not acceptable
    BadState,         // the record or the profile changed, or something needed is missing
  };

  StoreError(Kind kind, const std::string& message) : std::runtime_error(message), _kind(kind) {}
  Kind kind() const noexcept { return _kind; }

 private:
  Kind _kind;
};

// What a screen shows when the server could not be reached.
extern const char* const kServerUnreachable;

// The text a screen shows for a failed operation: the message of our own
// refusals and of the server's as it is; for a failure to reach the server,
// whose own text is Qt's English one, kServerUnreachable.
QString failureText(const std::exception& error);

}  // namespace korvel::app
