// The readers of request targets, multipart forms and forwarded client
// addresses, against well-formed and hostile input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/server/http_parsing.h"

namespace korvel::server {
namespace {

// The second argument of percentDecode decides whether a plus becomes a space. Escapes that are
// cut short or not hexadecimal stay as they are instead of failing the whole string.
TEST(HttpParsing, TargetsDecodeAndQueriesKeepTheFirstValue) {
  EXPECT_EQ(percentDecode("/v1/sync%3Fx", false), "/v1/sync?x");
  EXPECT_EQ(percentDecode("a+b%2", false), "a+b%2");
  EXPECT_EQ(percentDecode("a+b%zz%4", true), "a b%zz%4");
  EXPECT_EQ(percentDecode("%D8%B3", false), "\xD8\xB3");
  // The first cursor wins, so 13 is dropped, and a plus in a value reads as a space. The empty
  // piece between the two ampersands must be skipped: stored under the empty key, it would come
  // first and hide the v of the last pair.
  const auto query = parseQuery("cursor=12&cursor=13&&flag&name=%D8%B3+x&=v");
  EXPECT_EQ(query.at("cursor"), "12");
  EXPECT_EQ(query.at("flag"), "");
  EXPECT_EQ(query.at("name"), "\xD8\xB3 x");
  EXPECT_EQ(query.at(""), "v");
}

TEST(HttpParsing, MultipartFormsAreReadOrRefusedWhole) {
  using namespace std::string_literals;
  const std::string type = "multipart/form-data; boundary=XyZ";
  // The s suffix is needed because the second part holds a zero byte, where a plain literal would
  // be cut off. Its --XyZ right after \x01 has no line break before it, so it is content and not a
  // delimiter.
  const std::string good =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"request_id\"\r\n\r\nr1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"audio_file\"; filename=\"a;b.wav\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n\x00\x01--XyZ\r\n--XyZ-- \r\nepilogue"s;
  const auto parts = parseMultipartForm(type, good);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "request_id");
  EXPECT_EQ((*parts)[0].content, "r1");
  EXPECT_EQ((*parts)[1].name, "audio_file");
  EXPECT_EQ((*parts)[1].fileName, "a;b.wav");
  // Two bytes plus the five of --XyZ make 7; the length is given because the text begins with a
  // zero byte.
  EXPECT_EQ((*parts)[1].content, std::string("\x00\x01--XyZ", 7));
  // A closing delimiter alone is a valid form with no parts, so the result must still be truthy.
  EXPECT_TRUE(parseMultipartForm("Multipart/Form-Data; BOUNDARY=\"XyZ\"", "--XyZ--"));

  struct Bad {
    const char* name;
    std::string type;
    std::string body;
  };
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  std::string tooMany;
  // Each of the 33 parts is well formed, so only their number can get the form refused.
  for (int i = 0; i < 33; ++i) {
    tooMany += part;
  }
  // The first two bodies are valid for XyZ, so the refusal has to come from the content type.
  const std::vector<Bad> cases = {
      {"not a form", "application/json", part + "--XyZ--"},
      {"no boundary", "multipart/form-data", part + "--XyZ--"},
      {"empty boundary", "multipart/form-data; boundary=", "----"},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), "--"},
      {"no delimiter", type, "just text"},
      {"unterminated part", type, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1"},
      {"part without a name", type, "--XyZ\r\nContent-Disposition: form-data\r\n\r\n1\r\n--XyZ--"},
      {"part without disposition", type, "--XyZ\r\nContent-Type: text/plain\r\n\r\n1\r\n--XyZ--"},
      {"not form-data", type,
       "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\n1\r\n--XyZ--"},
      {"unclosed quote", type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n--XyZ--"},
      {"header line without colon", type, "--XyZ\r\nbroken\r\n\r\n1\r\n--XyZ--"},
      {"junk after delimiter", type, "--XyZjunk\r\n"},
      {"delimiter glued to preamble", type, "x--XyZ\r\n\r\n1\r\n--XyZ--"},
      {"too many parts", type, tooMany + "--XyZ--"},
  };
  for (const Bad& bad : cases) {
    EXPECT_FALSE(parseMultipartForm(bad.type, bad.body)) << bad.name;
  }
}

TEST(HttpParsing, ForwardedAddressesAreReadOnlyFromTrustedProxies) {
  const std::vector<std::string> proxies{"10.0.0.1", "10.0.0.2"};
  struct Case {
    const char* name;
    std::string peer;
    std::string forwardedFor;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"direct client's header ignored", "203.0.113.9", "198.51.100.1", "203.0.113.9"},
      {"proxy names the client", "10.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"client's own entries left of it", "10.0.0.1", "1.2.3.4, 198.51.100.1", "198.51.100.1"},
      {"chain of proxies", "10.0.0.1", "198.51.100.1,10.0.0.2", "198.51.100.1"},
      {"IPv6 client", "10.0.0.1", " 2001:db8::1 ", "2001:db8::1"},
      {"no header", "10.0.0.1", "", "10.0.0.1"},
      {"not an address", "10.0.0.1", "unknown", "10.0.0.1"},
      {"only proxies", "10.0.0.1", "10.0.0.2", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientAddress(c.peer, c.forwardedFor, proxies), c.client) << c.name;
  }
}

}  // namespace
}  // namespace korvel::server
