/*
 * Converts between channel values and JSON by recursion: one direction visits the alternatives of
 * the value's variant, the other switches on the JSON type, and both call themselves for the
 * elements of general lists and maps. A round trip keeps the content but not always the type. A
 * byte list becomes an array of numbers and comes back as a general list, and a 32-bit integer
 * comes back as a 64-bit one.
 */
#include "platform/channel_values.h"

#include <limits>

namespace korvel::app {

namespace {

template <typename T>
Json arrayOf(const std::vector<T>& list) {
  Json array = Json::array();
  for (const T& element : list) array.push_back(element);
  return array;
}

}  // namespace

Json toJson(const channel::Value& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_same_v<T, channel::List>) {
          Json array = Json::array();
          for (const auto& element : v) array.push_back(toJson(element));
          return array;
        } else if constexpr (std::is_same_v<T, channel::Map>) {
          Json object = Json::object();
          for (const auto& [key, element] : v) object[key] = toJson(element);
          return object;
        } else {
          // What remains are the typed vectors, whose elements go into JSON without recursion. A
          // new alternative of the variant lands here too, and compiles only if it is a
          // std::vector.
          return arrayOf(v);
        }
      },
      value.data);
}

channel::Value toValue(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      return json.get<bool>();
    case Json::value_t::number_integer:
      return json.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto number = json.get<std::uint64_t>();
      // 9223372036854775807 still fits and stays an integer; 9223372036854775808 goes out as a
      // double, which may round larger numbers.
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(number);
      }
      return static_cast<double>(number);
    }
    case Json::value_t::number_float:
      return json.get<double>();
    case Json::value_t::string:
      return json.get<std::string>();
    case Json::value_t::binary: {
      const auto& binary = json.get_binary();
      return channel::Bytes(binary.begin(), binary.end());
    }
    case Json::value_t::array: {
      channel::List list;
      list.reserve(json.size());
      for (const auto& element : json) list.push_back(toValue(element));
      return list;
    }
    case Json::value_t::object: {
      channel::Map map;
      for (const auto& [key, element] : json.items()) map.emplace(key, toValue(element));
      return map;
    }
  }
  // Reached only by a type outside the enumeration, since each case above returns.
  return {};
}

}  // namespace korvel::app
