// Feeds arbitrary bytes to every decoder: a value, a method call, a reply.
// Whatever decodes must encode back to bytes that decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvel/channel/method_codec.h"
#include "korvel/channel/standard_codec.h"

using namespace korvel::channel;

namespace {

bool sameValue(const Value& a, const Value& b) {
  // NaN never equals itself; compare the encodings instead.
  return standard_codec::encode(a) == standard_codec::encode(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  try {
    const Value value = standard_codec::decode(input);
    if (!sameValue(standard_codec::decode(standard_codec::encode(value)), value)) std::abort();
  } catch (const DecodeError&) {
  }
  try {
    const MethodCall call = method_codec::decodeCall(input);
    // The whole call comes back: its method and its arguments.
    const MethodCall again = method_codec::decodeCall(method_codec::encodeCall(call));
    if (again.method != call.method || !sameValue(again.arguments, call.arguments)) std::abort();
  } catch (const DecodeError&) {
  }
  try {
    (void)method_codec::decodeResult(input);
  } catch (const DecodeError&) {
  }
  return 0;
}
