#pragma once

// The application's JSON value: keeps the key order in which records and
// envelopes are built, and keeps unknown keys of stored payloads. Parsing
// rejects invalid UTF-8.
#include <nlohmann/json.hpp>

namespace korvel::app {

using Json = nlohmann::ordered_json;

}  // namespace korvel::app
