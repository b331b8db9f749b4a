#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "korvel/server/storage.h"

namespace korvel::server {

// Deeper than anything the app sends or the server stores. Copying or
// writing a JSON value recurses once per level, so a value nested deeper
// than the thread's stack allows would end the whole process.
constexpr std::size_t kMaxJsonDepth = 64;

// How deeply arrays and objects nest in `text`, exact for valid JSON. Stops
// counting once `limit` is passed.
std::size_t jsonDepth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The value `text` holds, or a discarded value when it is not valid UTF-8
// JSON or nests deeper than kMaxJsonDepth.
Json readJson(std::string_view text);

// JSON text read back from storage to be served as it is, without reading
// it into a value. Throws std::runtime_error when it nests deeper than
// kMaxJsonDepth.
std::string storedJsonText(std::string_view text);

}  // namespace korvel::server
