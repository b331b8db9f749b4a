// The readers of request parts that come as text: arbitrary bytes must be
// read or refused, never crash, and a form that is read must hold only
// bytes of the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/server/http_parsing.h"

using namespace korvel::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the content type (or the forwarded-for header), the
  // rest the body (or target).
  const std::size_t newline = input.find('\n');
  const std::string_view head = input.substr(0, newline);
  const std::string_view rest =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  if (const auto parts = parseMultipartForm(head, rest)) {
    std::size_t contentBytes = 0;
    for (const FormPart& part : *parts) {
      contentBytes += part.content.size();
    }
    if (contentBytes > rest.size() || parts->size() > 32) {
      std::abort();
    }
  }
  if (percentDecode(rest, true).size() > rest.size()) {
    std::abort();
  }
  for (const auto& [name, value] : parseQuery(rest)) {
    if (name.size() + value.size() > rest.size()) {
      std::abort();
    }
  }
  const std::vector<std::string> proxies{"10.0.0.1", "::1"};
  const std::string client = clientAddress("10.0.0.1", head, proxies);
  if (client != "10.0.0.1" && !isAddressLiteral(client)) {
    std::abort();
  }
  return 0;
}
