// What other programs hand the module: the sync server's answers (status and
// body) and the host's channel values. The first byte chooses which.
//  - An answer either becomes a JSON object (a success status) or raises
//    ApiException carrying that status, a message and a map; nothing else.
//  - A host value converted to JSON and back gives the same JSON again.
#include <QByteArray>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <typeinfo>

#include "data/api_client.h"
#include "korvel/channel/standard_codec.h"
#include "platform/channel_values.h"

using namespace korvel::app;
namespace channel = korvel::channel;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void answer(int status, std::span<const std::uint8_t> body) {
  const QByteArray bytes(reinterpret_cast<const char*>(body.data()),
                         static_cast<qsizetype>(body.size()));
  try {
    const Json result = ApiClient::decode(status, bytes);
    if (status < 200 || status > 299) fault("a refusal was accepted");
    if (!result.is_object()) fault("an answer other than an object was accepted");
  } catch (const ApiException& error) {
    if (error.message().isEmpty()) fault("a refusal without a message");
    if (error.status() != status) fault("a refusal with another status");
    if (!error.current().is_object()) fault("a refusal whose server copy is no map");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "decoding raised %s: %s\n", typeid(error).name(), error.what());
    std::abort();
  }
}

void hostValue(std::span<const std::uint8_t> bytes) {
  channel::Value value;
  try {
    value = channel::standard_codec::decode(bytes);
  } catch (const channel::DecodeError&) {
    return;
  }
  const Json once = toJson(value);
  const Json twice = toJson(toValue(once));
  // Texts compared: NaN never equals itself, and both sides write it as null.
  if (once.dump() != twice.dump()) fault("a host value changed on its way back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array kStatuses{200, 201, 204, 299, 0,   100, 302, 400,
                                        401, 403, 404, 409, 413, 422, 500, 503};
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) != 0) {
    answer(kStatuses[(data[0] >> 1) % kStatuses.size()], rest);
  } else {
    hostValue(rest);
  }
  return 0;
}
