/*
 * Pins the byte layout of calls and replies, and checks that decoding restores what was encoded or
 * throws DecodeError. Expected bytes are written out by hand, so a layout change made to both
 * encoder and decoder is noticed even though it still round-trips. In them 7 marks a text, 13 a
 * map, 3 an int32, 0 null, 1 true and 2 false.
 */
#include "korvel/channel/method_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvel::channel {
namespace {

using ::testing::ElementsAre;

TEST(MethodCodecTest, EncodesACallAsNameThenArguments) {
  const MethodCall call{"getCapabilities", Value(Map{{"a", Value(true)}})};
  const Bytes bytes = method_codec::encodeCall(call);
  // Text type, then the 15 characters of the name.
  Bytes expected{7, 15};
  for (char ch : std::string("getCapabilities")) expected.push_back(static_cast<std::uint8_t>(ch));
  // A map with one entry: the key is the text 'a' of length 1, the value is true.
  expected.insert(expected.end(), {13, 1, 7, 1, 'a', 1});
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(method_codec::decodeCall(bytes), call);
}

TEST(MethodCodecTest, EncodesTheThreeReplies) {
  EXPECT_THAT(method_codec::encodeSuccess(Value(true)), ElementsAre(0, 1));
  EXPECT_THAT(method_codec::encodeError({"x", "m", Value()}),
              ElementsAre(1, 7, 1, 'x', 7, 1, 'm', 0));
  // The missing message is written as null, the 0 after 'x'; the final 2 is false.
  EXPECT_THAT(method_codec::encodeError({"x", std::nullopt, Value(false)}),
              ElementsAre(1, 7, 1, 'x', 0, 2));
  EXPECT_TRUE(method_codec::encodeNotImplemented().empty());
}

TEST(MethodCodecTest, DecodesEveryReplyKind) {
  EXPECT_EQ(method_codec::decodeResult(method_codec::encodeSuccess(Value("ok"))),
            MethodResult(Success{Value("ok")}));
  const MethodError error{"platform_error", "Native reminders are busy", Value()};
  EXPECT_EQ(method_codec::decodeResult(method_codec::encodeError(error)), MethodResult(error));
  const MethodError noMessage{"unsupported", std::nullopt, Value(List{Value(true)})};
  EXPECT_EQ(method_codec::decodeResult(method_codec::encodeError(noMessage)),
            MethodResult(noMessage));
  EXPECT_EQ(method_codec::decodeResult({}), MethodResult(NotImplemented{}));
}

TEST(MethodCodecTest, AlignsEnvelopeValuesAfterTheEnvelopeByte) {
  // The envelope byte shifts the double: type at offset 1, padding to offset 8.
  const Bytes bytes = method_codec::encodeSuccess(Value(0.5));
  // One envelope byte, one type byte, six of padding and eight for the double.
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[1], 6);
  EXPECT_EQ(method_codec::decodeResult(bytes), MethodResult(Success{Value(0.5)}));
}

// Decodes with a predicate that names one method, and expects an emptied map only where that
// method was sent with a map.
TEST(MethodCodecTest, LeavesOnlyTheMapArgumentsOfNamedMethodsUnbuilt) {
  const auto unread = [](std::string_view method) { return method == "updateWidget"; };
  const Value tasks(Map{{"tasks", List{Value(Map{{"id", "a"}, {"title", "x"}})}}});
  struct Case {
    MethodCall sent;
    Value arrives;
  };
  const std::vector<Case> cases = {
      {{"updateWidget", tasks}, Value(Map{})},
      {{"scheduleReminder", tasks}, tasks},
      // Not a map: decoded, so that the receiver can still refuse it.
      {{"updateWidget", Value(List{Value("x")})}, Value(List{Value("x")})},
      {{"updateWidget", Value()}, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.method);
    const MethodCall call = method_codec::decodeCall(method_codec::encodeCall(c.sent), unread);
    EXPECT_EQ(call.method, c.sent.method);
    EXPECT_EQ(call.arguments, c.arrives);
  }
  // Unbuilt is not unchecked: a repeated key, bad UTF-8 or trailing bytes are refused.
  const Bytes name{7, 12, 'u', 'p', 'd', 'a', 't', 'e', 'W', 'i', 'd', 'g', 'e', 't'};
  // The last one is well-formed apart from its key, an int32 of 1 where a text is required.
  for (const Bytes& arguments : std::vector<Bytes>{{13, 2, 7, 1, 'a', 0, 7, 1, 'a', 1},
                                                   {13, 1, 7, 1, 'a', 7, 1, 0xFF},
                                                   {13, 0, 0},
                                                   {13, 1, 3, 1, 0, 0, 0, 0}}) {
    Bytes message = name;
    message.insert(message.end(), arguments.begin(), arguments.end());
    EXPECT_THROW((void)method_codec::decodeCall(message, unread), DecodeError);
  }
}

TEST(MethodCodecTest, RefusesMalformedMessages) {
  // In order: nothing at all, null as the method name, arguments missing, one byte too many after
  // null arguments, and a number as the method name.
  const std::vector<Bytes> calls = {
      {}, {0, 0}, {7, 1, 'a'}, {7, 1, 'a', 0, 0}, {3, 1, 0, 0, 0, 0},
  };
  for (const auto& bytes : calls) {
    EXPECT_THROW((void)method_codec::decodeCall(bytes), DecodeError);
  }
  // The fourth and fifth hold three complete values with nothing left over, so only the checks on
  // the type of code and message can refuse them.
  const std::vector<Bytes> replies = {
      {2, 0},                    // unknown envelope
      {0},                       // success without a value
      {0, 0, 0},                 // trailing bytes
      {1, 3, 1, 0, 0, 0, 0, 0},  // code not a text
      {1, 7, 1, 'x', 1, 0},      // message neither text nor null
      {1, 7, 1, 'x', 0},         // details missing
  };
  for (const auto& bytes : replies) {
    EXPECT_THROW((void)method_codec::decodeResult(bytes), DecodeError);
  }
}

}  // namespace
}  // namespace korvel::channel
