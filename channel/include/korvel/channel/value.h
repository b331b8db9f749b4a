#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::channel {

struct Value;

using Bytes = std::vector<std::uint8_t>;
using Int32List = std::vector<std::int32_t>;
using Int64List = std::vector<std::int64_t>;
using Float32List = std::vector<float>;
using Float64List = std::vector<double>;
using List = std::vector<Value>;
// Keys are texts and ordered by their bytes, which is also the order in which
// the codec writes map entries.
using Map = std::map<std::string, Value, std::less<>>;

// One value of the standard message codec. Immutable in spirit: built once,
// copied or moved, compared.
struct Value {
  using Variant = std::variant<std::nullptr_t, bool, std::int32_t, std::int64_t, double,
                               std::string, Bytes, Int32List, Int64List, Float32List,
                               Float64List, List, Map>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : data(b) {}  // NOLINT(google-explicit-constructor)
  Value(std::int32_t i) : data(i) {}  // NOLINT(google-explicit-constructor)
  Value(std::int64_t i) : data(i) {}  // NOLINT(google-explicit-constructor)
  Value(double d) : data(d) {}  // NOLINT(google-explicit-constructor)
  Value(std::string s) : data(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : data(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* s) : data(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(Bytes b) : data(std::move(b)) {}  // NOLINT(google-explicit-constructor)
  Value(Int32List l) : data(std::move(l)) {}  // NOLINT(google-explicit-constructor)
  Value(Int64List l) : data(std::move(l)) {}  // NOLINT(google-explicit-constructor)
  Value(Float32List l) : data(std::move(l)) {}  // NOLINT(google-explicit-constructor)
  Value(Float64List l) : data(std::move(l)) {}  // NOLINT(google-explicit-constructor)
  Value(List l) : data(std::move(l)) {}  // NOLINT(google-explicit-constructor)
  Value(Map m) : data(std::move(m)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool isNull() const { return std::holds_alternative<std::nullptr_t>(data); }

  template <typename T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(data);
  }

  // The alternative T, or null when the value holds another kind.
  template <typename T>
  [[nodiscard]] const T* as() const {
    return std::get_if<T>(&data);
  }

  // A 32- or 64-bit integer widened to 64 bits; nothing for any other kind.
  [[nodiscard]] std::optional<std::int64_t> integer() const {
    if (const auto* i = as<std::int32_t>()) return *i;
    if (const auto* l = as<std::int64_t>()) return *l;
    return std::nullopt;
  }

  friend bool operator==(const Value&, const Value&) = default;

  Variant data;
};

}  // namespace korvel::channel
