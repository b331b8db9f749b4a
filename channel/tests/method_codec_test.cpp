#include "korvel/channel/method_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvel::channel {
namespace {

using ::testing::ElementsAre;

TEST(MethodCodecTest, EncodesACallAsNameThenArguments) {
  const MethodCall call{"getCapabilities", Value(Map{{"a", Value(true)}})};
  const Bytes bytes = method_codec::encodeCall(call);
  Bytes expected{7, 15};
  for (char ch : std::string("getCapabilities")) expected.push_back(static_cast<std::uint8_t>(ch));
  expected.insert(expected.end(), {13, 1, 7, 1, 'a', 1});
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(method_codec::decodeCall(bytes), call);
}

TEST(MethodCodecTest, EncodesTheThreeReplies) {
  EXPECT_THAT(method_codec::encodeSuccess(Value(true)), ElementsAre(0, 1));
  EXPECT_THAT(method_codec::encodeError({"x", "m", Value()}),
              ElementsAre(1, 7, 1, 'x', 7, 1, 'm', 0));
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
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[1], 6);
  EXPECT_EQ(method_codec::decodeResult(bytes), MethodResult(Success{Value(0.5)}));
}

TEST(MethodCodecTest, RefusesMalformedMessages) {
  const std::vector<Bytes> calls = {
      {}, {0, 0}, {7, 1, 'a'}, {7, 1, 'a', 0, 0}, {3, 1, 0, 0, 0, 0},
  };
  for (const auto& bytes : calls) {
    EXPECT_THROW((void)method_codec::decodeCall(bytes), DecodeError);
  }
  const std::vector<Bytes> replies = {
      {2, 0},                       // unknown envelope
      {0},                          // success without a value
      {0, 0, 0},                    // trailing bytes
      {1, 3, 1, 0, 0, 0, 0, 0},     // code not a text
      {1, 7, 1, 'x', 1, 0},         // message neither text nor null
      {1, 7, 1, 'x', 0},            // details missing
  };
  for (const auto& bytes : replies) {
    EXPECT_THROW((void)method_codec::decodeResult(bytes), DecodeError);
  }
}

}  // namespace
}  // namespace korvel::channel
