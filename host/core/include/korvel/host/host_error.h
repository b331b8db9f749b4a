#pragma once

#include <stdexcept>
#include <string>

namespace korvel::host {

// Every refusal or failure inside the host: one English message, which the
// dispatcher hands to the application unchanged.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace korvel::host
