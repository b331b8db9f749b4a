/*
 * Turns JSON into typed channel values and channel results back into JSON text, and converts raw
 * messages to and from hexadecimal. Reading switches on the JSON type and writing visits the
 * alternative a value holds; both call themselves for the elements of lists and maps. A 32-bit
 * integer keeps its width both ways through its tag, but the other tags are only written:
 * {"$bytes": "00ff"} reads back as an ordinary map. The functions share no mutable state and can
 * be called in any order.
 */
#include "json_values.h"

#include <limits>
#include <stdexcept>

namespace korvel::host::tools {

namespace {
using channel::Value;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kInt32 = "$int32";

// A braced list whose one element is a pair starting with a string becomes an object, so
// "$int32List" with 1 and 2 gives {"$int32List": [1, 2]}.
template <typename List>
ordered_json tagged(const char* tag, const List& list) {
  ordered_json values = ordered_json::array();
  for (const auto& element : list) values.push_back(element);
  return ordered_json{{tag, values}};
}
}  // namespace

Value valueFromJson(const json& input) {
  switch (input.type()) {
    case json::value_t::null:
      return nullptr;
    case json::value_t::boolean:
      return input.get<bool>();
    // The parser files negative integers here and the others as unsigned: -5 comes this way, 5
    // goes through the next case.
    case json::value_t::number_integer:
      return input.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto number = input.get<std::uint64_t>();
      // Checked before the cast, which would turn 9223372036854775808 negative;
      // 9223372036854775807 still passes.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::invalid_argument("integer outside the 64-bit range");
      }
      return static_cast<std::int64_t>(number);
    }
    case json::value_t::number_float:
      return input.get<double>();
    case json::value_t::string:
      return input.get<std::string>();
    case json::value_t::array: {
      channel::List list;
      for (const auto& element : input) list.push_back(valueFromJson(element));
      return list;
    }
    case json::value_t::object: {
      // An object with this single key is a tag; with a second key beside it, it is read as an
      // ordinary map.
      if (input.size() == 1 && input.contains(kInt32)) {
        // Reading the inner value first gives one signed type to check, whichever way JSON held
        // the number. 2147483647 passes and 2147483648 is refused; text, fractions and a nested
        // tag are not 64-bit integers and are refused too.
        const Value wide = valueFromJson(input.at(kInt32));
        const auto number = wide.is<std::int64_t>() ? wide.integer() : std::nullopt;
        if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
            *number > std::numeric_limits<std::int32_t>::max()) {
          throw std::invalid_argument("\"$int32\" needs a 32-bit integer");
        }
        return static_cast<std::int32_t>(*number);
      }
      channel::Map map;
      for (const auto& [key, element] : input.items()) map[key] = valueFromJson(element);
      return map;
    }
    default:
      throw std::invalid_argument("unsupported JSON value");
  }
}

ordered_json valueToJson(const Value& value) {
  return std::visit(
      [](const auto& content) -> ordered_json {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          // Tagged because a plain number would read back as 64-bit.
          return ordered_json{{kInt32, content}};
        } else if constexpr (std::is_same_v<T, channel::Bytes>) {
          return ordered_json{{"$bytes", toHex(content)}};
        } else if constexpr (std::is_same_v<T, channel::Int32List>) {
          return tagged("$int32List", content);
        } else if constexpr (std::is_same_v<T, channel::Int64List>) {
          return tagged("$int64List", content);
        } else if constexpr (std::is_same_v<T, channel::Float32List>) {
          return tagged("$float32List", content);
        } else if constexpr (std::is_same_v<T, channel::Float64List>) {
          return tagged("$float64List", content);
        } else if constexpr (std::is_same_v<T, channel::List>) {
          ordered_json array = ordered_json::array();
          for (const auto& element : content) array.push_back(valueToJson(element));
          return array;
        } else if constexpr (std::is_same_v<T, channel::Map>) {
          ordered_json object = ordered_json::object();
          for (const auto& [key, element] : content) object[key] = valueToJson(element);
          return object;
        } else {
          return content;  // bool, 64-bit integer, double, text
        }
      },
      value.data);
}

std::string resultToJsonText(const channel::MethodResult& result) {
  const auto text = [](const ordered_json& json) {
    // Text that is not valid UTF-8 comes out with replacement characters; the default handler
    // would throw and lose the whole reply.
    return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  };
  if (const auto* success = std::get_if<channel::Success>(&result)) {
    return "{\"success\": " + text(valueToJson(success->value)) + "}";
  }
  if (const auto* error = std::get_if<channel::MethodError>(&result)) {
    // An absent message becomes null, so the three keys are present in this order either way.
    ordered_json body{{"code", error->code},
                      {"message", error->message ? ordered_json(*error->message) : nullptr},
                      {"details", valueToJson(error->details)}};
    return "{\"error\": " + text(body) + "}";
  }
  return "{\"notImplemented\": true}";
}

std::string toHex(const channel::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

channel::Bytes fromHex(const std::string& text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hexadecimal digit");
  };
  // Checked first so that the read at i + 1 below stays inside the text.
  if (text.size() % 2 != 0) throw std::invalid_argument("odd number of hexadecimal digits");
  channel::Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
  }
  return bytes;
}

}  // namespace korvel::host::tools
