/*
 * Lays out method calls and replies as bytes, on top of the standard codec. A call is the method
 * name followed by one arguments value; a reply starts with an envelope byte for success or error,
 * and an empty message stands for not implemented. Decoding throws DecodeError on a malformed
 * message and on bytes left over at the end.
 */
#include "korvel/channel/method_codec.h"

namespace korvel::channel::method_codec {

namespace {
constexpr std::uint8_t kSuccessEnvelope = 0;
constexpr std::uint8_t kErrorEnvelope = 1;
}  // namespace

Bytes encodeCall(const MethodCall& call) {
  Bytes out;
  standard_codec::write(out, Value(call.method));
  standard_codec::write(out, call.arguments);
  return out;
}

MethodCall decodeCall(std::span<const std::uint8_t> message) { return decodeCall(message, {}); }

MethodCall decodeCall(std::span<const std::uint8_t> message,
                      const std::function<bool(std::string_view method)>& argumentsUnread) {
  standard_codec::Reader reader(message);
  Value method = reader.read();
  auto* name = std::get_if<std::string>(&method.data);
  if (name == nullptr) throw DecodeError("Method name is not a text");
  MethodCall call{std::move(*name), {}};
  // The type is peeked first so that only a map is skipped; other arguments are decoded for the
  // receiver to judge. Skipping still checks the bytes, and the handler then sees an empty map.
  if (argumentsUnread && reader.peekType() == standard_codec::Type::Map &&
      argumentsUnread(call.method)) {
    reader.skip();
    call.arguments = Map{};
  } else {
    call.arguments = reader.read();
  }
  reader.expectEnd();
  return call;
}

Bytes encodeSuccess(const Value& value) {
  Bytes out{kSuccessEnvelope};
  standard_codec::write(out, value);
  return out;
}

Bytes encodeError(const MethodError& error) {
  Bytes out{kErrorEnvelope};
  standard_codec::write(out, Value(error.code));
  standard_codec::write(out, error.message ? Value(*error.message) : Value());
  standard_codec::write(out, error.details);
  return out;
}

Bytes encodeResult(const MethodResult& result) {
  if (const auto* success = std::get_if<Success>(&result)) return encodeSuccess(success->value);
  if (const auto* error = std::get_if<MethodError>(&result)) return encodeError(*error);
  return encodeNotImplemented();
}

MethodResult decodeResult(std::span<const std::uint8_t> message) {
  if (message.empty()) return NotImplemented{};
  // Reading starts at offset 1 of the whole message, not in a subspan, because padding is counted
  // from the message start, envelope included.
  standard_codec::Reader reader(message, 1);
  switch (message[0]) {
    case kSuccessEnvelope: {
      Success success{reader.read()};
      reader.expectEnd();
      return success;
    }
    case kErrorEnvelope: {
      Value code = reader.read();
      Value messageValue = reader.read();
      Value details = reader.read();
      reader.expectEnd();
      auto* codeText = std::get_if<std::string>(&code.data);
      if (codeText == nullptr) throw DecodeError("Error code is not a text");
      MethodError error{std::move(*codeText), std::nullopt, std::move(details)};
      // A null message stays nullopt, matching what encodeError writes for a missing one.
      if (auto* text = std::get_if<std::string>(&messageValue.data)) {
        error.message = std::move(*text);
      } else if (!messageValue.isNull()) {
        throw DecodeError("Error message is neither a text nor null");
      }
      return error;
    }
    default:
      throw DecodeError("Unknown reply envelope");
  }
}

}  // namespace korvel::channel::method_codec
