#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/channel/standard_codec.h"
#include "korvel/channel/value.h"

namespace korvel::channel {

struct MethodCall {
  std::string method;
  Value arguments;

  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

// An error reply: a code, an optional message and details of any kind.
struct MethodError {
  std::string code;
  std::optional<std::string> message;
  Value details;

  friend bool operator==(const MethodError&, const MethodError&) = default;
};

struct Success {
  Value value;

  friend bool operator==(const Success&, const Success&) = default;
};

// The empty reply: the peer has no such method, or no handler for the channel.
struct NotImplemented {
  friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};

using MethodResult = std::variant<Success, MethodError, NotImplemented>;

// Calls are the method name followed by one argument value; replies are an
// envelope byte (0 success, 1 error) followed by their values, or nothing at all.
namespace method_codec {

[[nodiscard]] Bytes encodeCall(const MethodCall& call);
[[nodiscard]] MethodCall decodeCall(std::span<const std::uint8_t> message);
// As above, but when `argumentsUnread(method)` is true and the argument is a
// map, the map is checked as thoroughly without being built and arrives empty:
// for methods that never read their arguments, however large.
[[nodiscard]] MethodCall decodeCall(
    std::span<const std::uint8_t> message,
    const std::function<bool(std::string_view method)>& argumentsUnread);

[[nodiscard]] Bytes encodeSuccess(const Value& value);
[[nodiscard]] Bytes encodeError(const MethodError& error);
[[nodiscard]] inline Bytes encodeNotImplemented() { return {}; }
[[nodiscard]] Bytes encodeResult(const MethodResult& result);

// Decodes a reply or an event envelope; the empty message is NotImplemented.
[[nodiscard]] MethodResult decodeResult(std::span<const std::uint8_t> message);

}  // namespace method_codec
}  // namespace korvel::channel
