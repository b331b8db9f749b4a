#pragma once

// What the service's source files share among themselves: the refusal that
// becomes an answer, text checks, random tokens and their hashes. Not part
// of the service's interface.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "korvel/server/storage.h"

namespace korvel::server::detail {

// A refusal: becomes an answer with this status, message and copy.
struct Refusal {
  int status;
  std::string message;
  Json current = nullptr;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

[[noreturn]] void refuse(int status, const std::string& message, Json current = nullptr);

// Length in UTF-16 code units of valid UTF-8 text.
std::size_t utf16Units(const std::string& text);
// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isUtf8(const std::string& text);

// `bytes` random bytes as URL-safe Base64 without padding.
std::string randomText(std::size_t bytes);
std::string newUuid();
// The hash a bearer token is kept and looked up by.
std::string tokenHash(const std::string& token);
// An instant as the UTC ISO text records carry: milliseconds and "Z".
std::string formatInstant(std::chrono::sys_time<std::chrono::milliseconds> instant);
// The current time as the UTC ISO text records carry.
std::string now();

}  // namespace korvel::server::detail
