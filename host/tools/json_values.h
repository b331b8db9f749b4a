#pragma once

// Channel values as JSON for korvel-hostctl. Integers are 64-bit; the object
// {"$int32": N} stands for a 32-bit integer, both ways. Kinds that JSON has no
// form for are written as tagged objects ({"$bytes": "hex"}, {"$int64List": […]}, …).

#include <nlohmann/json.hpp>
#include <string>

#include "korvel/channel/method_codec.h"

namespace korvel::host::tools {

// Raises std::invalid_argument for numbers outside the 64-bit range and
// "$int32" objects whose value is not a 32-bit integer.
[[nodiscard]] channel::Value valueFromJson(const nlohmann::json& json);
[[nodiscard]] nlohmann::ordered_json valueToJson(const channel::Value& value);

// {"success": VALUE}, {"error": {"code": …, "message": …, "details": …}} or
// {"notImplemented": true}.
[[nodiscard]] std::string resultToJsonText(const channel::MethodResult& result);

[[nodiscard]] std::string toHex(const channel::Bytes& bytes);
// Raises std::invalid_argument for odd lengths and non-hexadecimal characters.
[[nodiscard]] channel::Bytes fromHex(const std::string& text);

}  // namespace korvel::host::tools
