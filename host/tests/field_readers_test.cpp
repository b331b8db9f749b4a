/*
 * Pins down how the field readers turn channel map entries into typed values, and the exact
 * HostError text of each refusal. Null is where they differ: readText takes it as absent, while
 * readNumber and readFlag refuse it and use their fallback for a missing key. The refusals go
 * through failure(), which turns the exception into a comparable string.
 */
#include "korvel/host/field_readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "korvel/host/host_error.h"

namespace korvel::host {
namespace {

using channel::Map;
using channel::Value;

// The message of the HostError that `action` raises, or "" when it succeeds.
std::string failure(const std::function<void()>& action) {
  // Other exception types pass through and fail the test.
  try {
    action();
  } catch (const HostError& error) {
    return error.what();
  }
  return "";
}

TEST(FieldReadersTest, TextAcceptsUpTo4096BytesWithoutZeroBytes) {
  const std::string longest(4096, 'x');
  // The explicit length 3 keeps the zero byte; built from the literal alone, the string would end
  // at "a".
  const Map map{{"ok", longest},
                {"long", std::string(4097, 'x')},
                {"zero", std::string("a\0b", 3)},
                {"number", std::int64_t{5}},
                {"null", nullptr}};
  EXPECT_EQ(readText(map, "ok"), longest);
  EXPECT_EQ(failure([&] { (void)readText(map, "long"); }), "Invalid text field");
  EXPECT_EQ(failure([&] { (void)readText(map, "zero"); }), "Invalid text field");
  EXPECT_EQ(failure([&] { (void)readText(map, "number"); }), "Invalid text field");
  // Null counts as absent.
  EXPECT_EQ(readText(map, "null"), "");
  EXPECT_EQ(readText(map, "absent"), "");
  // With the third argument true the field is required, and null and absent alike report "Missing"
  // plus the key.
  EXPECT_EQ(failure([&] { (void)readText(map, "null", true); }), "Missing null");
  EXPECT_EQ(failure([&] { (void)readText(map, "title", true); }), "Missing title");
}

TEST(FieldReadersTest, NumbersWidenBothIntegerSizesAndRefuseEverythingElse) {
  // 1 << 40 doesn't fit in 32 bits, so a reader that narrowed the value would be caught.
  const Map map{{"small", std::int32_t{-7}},
                {"large", std::int64_t{1} << 40},
                {"null", nullptr},
                {"text", "5"},
                {"double", 5.0}};
  EXPECT_EQ(readNumber(map, "small", 0), -7);
  EXPECT_EQ(readNumber(map, "large", 0), std::int64_t{1} << 40);
  EXPECT_EQ(readNumber(map, "absent", -1), -1);
  // Nothing is converted: "5" isn't parsed, 5.0 is refused though whole, and null doesn't yield
  // the fallback.
  for (const char* key : {"null", "text", "double"}) {
    EXPECT_EQ(failure([&] { (void)readNumber(map, key, 0); }), "Invalid numeric field") << key;
  }
}

TEST(FieldReadersTest, FlagsTakeOnlyBooleans) {
  // The integer 1 is not taken for true.
  const Map map{{"on", true}, {"null", nullptr}, {"number", std::int32_t{1}}};
  EXPECT_TRUE(readFlag(map, "on", false));
  EXPECT_TRUE(readFlag(map, "absent", true));
  EXPECT_EQ(failure([&] { (void)readFlag(map, "null", false); }), "Invalid boolean field");
  EXPECT_EQ(failure([&] { (void)readFlag(map, "number", false); }), "Invalid boolean field");
}

TEST(FieldReadersTest, IdentifiersAreUuidTextsInEitherCase) {
  struct Case {
    Value value;
    std::string expected;  // "" when accepted
  };
  // The refused texts are one digit short, one too long, one with its first hyphen shifted a place
  // at the right length of 36, and one ending in the non-hex "g". The last two values fail as text
  // fields, before their shape matters.
  const std::vector<Case> cases{
      {"0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", ""},
      {"0f8fad5b-d9cb-469f-a165-70867728950", "Invalid reminder identifier"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", "Invalid reminder identifier"},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", "Invalid reminder identifier"},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", "Invalid reminder identifier"},
      {std::int64_t{1}, "Invalid text field"},
      {nullptr, "Missing id"},
  };
  for (const auto& c : cases) {
    const Map map{{"id", c.value}};
    EXPECT_EQ(failure([&] { (void)requireId(map, "id"); }), c.expected)
        << ::testing::PrintToString(c.value.as<std::string>() ? *c.value.as<std::string>() : "");
  }
  EXPECT_EQ(failure([] { (void)requireId(Map{}, "commandId"); }), "Missing commandId");
}

TEST(FieldReadersTest, MatchesStateComparesProfileAndEpochOfNonEmptyRecords) {
  const Map state{{"profileId", "guest"}, {"activationEpoch", std::int64_t{3}}};
  // The epochs compare by value: a 32-bit 3 equals the stored 64-bit 3.
  EXPECT_TRUE(
      matchesState(Map{{"profileId", "guest"}, {"activationEpoch", std::int32_t{3}}}, state));
  EXPECT_FALSE(
      matchesState(Map{{"profileId", "guest"}, {"activationEpoch", std::int64_t{2}}}, state));
  EXPECT_FALSE(
      matchesState(Map{{"profileId", "other"}, {"activationEpoch", std::int64_t{3}}}, state));
  // An empty record never matches, not even an empty state; absent fields
  // otherwise count as "" and 0.
  EXPECT_FALSE(matchesState(Map{}, Map{}));
  // One unrelated field makes the record non-empty; its profile "" and epoch 0 then equal those of
  // the empty state.
  EXPECT_TRUE(matchesState(Map{{"title", "x"}}, Map{}));
  // A field of the wrong type raises an error instead of counting as a mismatch.
  EXPECT_EQ(failure([&] {
              (void)matchesState(Map{{"profileId", std::int64_t{1}}}, state);
            }),
            "Invalid text field");
}

// The dates probe the leap rules: 2000 has a February 29, while in 2100 the last millisecond of
// February 28 is the month's end. The upper limit is 23:59:59.000 exactly, so one millisecond more
// is refused, as is anything tried below 0.
TEST(FieldReadersTest, IsoUtcCoversTheWholeSupportedRange) {
  EXPECT_EQ(isoUtc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(isoUtc(951782400000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(isoUtc(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(isoUtc(4107542399999), "2100-02-28T23:59:59.999Z");
  EXPECT_EQ(isoUtc(253402300799000), "9999-12-31T23:59:59.000Z");
  for (std::int64_t refused : {std::int64_t{253402300799001}, std::int64_t{-1},
                               std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(failure([&] { (void)isoUtc(refused); }), "Unsupported reminder time") << refused;
  }
}

}  // namespace
}  // namespace korvel::host
