#pragma once

// An application-store operation that was refused. Screens show the message
// alone, so it is the Arabic text the user reads.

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

}  // namespace korvel::app
