#pragma once

#include "json.h"
#include "korvel/channel/value.h"

namespace korvel::app {

// Channel values and the application's JSON values, converted both ways.
// Integers become 64-bit integers on the channel, which the host accepts
// wherever it reads a number; byte and number lists become JSON arrays.
[[nodiscard]] Json toJson(const channel::Value& value);
[[nodiscard]] channel::Value toValue(const Json& json);

}  // namespace korvel::app
