/*
 * Pins down the codec's wire format byte by byte and checks that its three paths agree: the
 * writer, the decoder that builds a Value, and the Reader that only walks over one. The table of
 * valid encodings runs through all three, and malformed or too deeply nested input has to raise
 * DecodeError from decoding and walking alike. Separate tests cover the size header at its
 * boundaries, padding inside a longer message, and UTF-8 validation.
 */
#include "korvel/channel/standard_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace korvel::channel {
namespace {

using ::testing::ElementsAreArray;

// Walks over one value that must fill the whole input, building nothing.
void skipWhole(const Bytes& bytes) {
  standard_codec::Reader reader(bytes);
  reader.skip();
  // skip() consumes one value and leaves the rest unread, so this call is what refuses {0, 0}: the
  // first zero is a complete null, the second is left over.
  reader.expectEnd();
}

Bytes encodeWithPrefix(std::size_t prefix, const Value& value) {
  // The filler is nonzero, so it can't be mistaken for the zero padding that write() adds after
  // it.
  Bytes out(prefix, 0xAA);
  standard_codec::write(out, value);
  return out;
}

struct EncodingCase {
  const char* name;
  Value value;
  Bytes bytes;

  // GoogleTest finds this by argument-dependent lookup and prints the case's name on failure
  // instead of a raw dump of the struct.
  friend void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }
};

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, EncodesByteExactAndDecodesBack) {
  const auto& c = GetParam();
  EXPECT_THAT(standard_codec::encode(c.value), ElementsAreArray(c.bytes));
  EXPECT_EQ(standard_codec::decode(c.bytes), c.value);
  EXPECT_NO_THROW(skipWhole(c.bytes));
}

// Numbers are little-endian. An int32 or int64 follows its type byte directly; only the float64
// and the typed number lists are padded. A size counts bytes for text, so the single Arabic letter
// has size 2, but elements for lists, so one int64 has size 1.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, EncodingTest,
    ::testing::Values(
        EncodingCase{"null", Value(), {0}}, EncodingCase{"true", Value(true), {1}},
        EncodingCase{"false", Value(false), {2}},
        EncodingCase{"int32", Value(std::int32_t{-2}), {3, 0xFE, 0xFF, 0xFF, 0xFF}},
        EncodingCase{"int64", Value(std::int64_t{0x0102030405060708}), {4, 8, 7, 6, 5, 4, 3, 2, 1}},
        // One type byte, seven bytes of padding, then the IEEE bits of 1.5.
        EncodingCase{"float64", Value(1.5), {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        EncodingCase{"text", Value("ab"), {7, 2, 'a', 'b'}},
        EncodingCase{"arabic text", Value("\xD9\x85"), {7, 2, 0xD9, 0x85}},
        EncodingCase{"bytes", Value(Bytes{9, 8}), {8, 2, 9, 8}},
        // Type and size take two bytes; two bytes of padding reach the 4-byte boundary.
        EncodingCase{"int32 list", Value(Int32List{1}), {9, 1, 0, 0, 1, 0, 0, 0}},
        EncodingCase{"int64 list",
                     Value(Int64List{-1}),
                     {10, 1, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        EncodingCase{"float32 list", Value(Float32List{1.0f}), {14, 1, 0, 0, 0, 0, 0x80, 0x3F}},
        EncodingCase{"float64 list",
                     Value(Float64List{2.0}),
                     {11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}},
        // Even an empty typed list is padded to its element size.
        EncodingCase{"empty typed list", Value(Int64List{}), {10, 0, 0, 0, 0, 0, 0, 0}},
        EncodingCase{"list", Value(List{Value(true), Value()}), {12, 2, 1, 0}},
        // Map entries are written in the byte order of their keys.
        EncodingCase{"map",
                     Value(Map{{"b", Value(false)}, {"a", Value(true)}}),
                     {13, 2, 7, 1, 'a', 1, 7, 1, 'b', 2}},
        EncodingCase{"nested",
                     Value(Map{{"l", Value(List{Value(std::int32_t{1})})}}),
                     {13, 1, 7, 1, 'l', 12, 1, 3, 1, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<EncodingCase>& param) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name and needs each
      // one unique, so "int32 list" becomes "int32_list" and two rows must not share a name.
      std::string name = param.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

TEST(StandardCodecTest, SizesUseOneThreeOrFiveBytes) {
  struct Case {
    std::size_t size;
    Bytes header;
  };
  // Sizes up to 253 are their own byte. 254 announces two size bytes and 255 announces four, low
  // byte first, so 254 itself already needs the long form and 65536 becomes 255, 0, 0, 1, 0.
  for (const auto& [size, header] : std::vector<Case>{{253, {7, 253}},
                                                      {254, {7, 254, 254, 0}},
                                                      {255, {7, 254, 255, 0}},
                                                      {65535, {7, 254, 0xFF, 0xFF}},
                                                      {65536, {7, 255, 0, 0, 1, 0}}}) {
    SCOPED_TRACE(size);
    const Value text(std::string(size, 'x'));
    const Bytes bytes = standard_codec::encode(text);
    // Must stop the test on a mismatch: std::equal below reads header.size() bytes from the output
    // without checking its end.
    ASSERT_EQ(bytes.size(), header.size() + size);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    EXPECT_EQ(standard_codec::decode(bytes), text);
  }
}

TEST(StandardCodecTest, AlignmentCountsFromTheStartOfTheMessage) {
  // After three bytes of earlier content, a double's type byte lands at offset 3
  // and its payload at offset 8: four bytes of padding.
  const Bytes out = encodeWithPrefix(3, Value(1.5));
  // 3 bytes of prefix, 1 type byte, 4 of padding and 8 of payload; the indexing below relies on
  // this size.
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[3], 6);
  EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 8), Bytes(4, 0));

  // The reader starts at offset 3 but still aligns from the start of the buffer. Counting from its
  // own first byte, it would skip seven bytes of padding instead of four and miss the payload.
  standard_codec::Reader reader(out, 3);
  EXPECT_EQ(reader.read(), Value(1.5));
  EXPECT_TRUE(reader.atEnd());
}

TEST(StandardCodecTest, RoundTripsARecordLikeMap) {
  // Mixes values whose encodings depend on size and position: 1 << 40 doesn't fit an int32, the
  // 300 raw bytes need the size header 254, 44, 1, and the padding of each double depends on the
  // entries written before it.
  const Value record(Map{
      {"profileId", Value("guest")},
      {"activationEpoch", Value(std::int64_t{1} << 40)},
      {"small", Value(std::int32_t{std::numeric_limits<std::int32_t>::min()})},
      {"title", Value("\xD8\xA7\xD8\xAC\xD8\xAA\xD9\x85\xD8\xA7\xD8\xB9")},
      {"ids", Value(List{Value("A"), Value(Map{}), Value(List{})})},
      {"samples", Value(Float64List{0.25, -3.5})},
      {"levels", Value(Float32List{0.5f})},
      {"raw", Value(Bytes(300, 7))},
      {"ratio", Value(-0.0)},
  });
  EXPECT_EQ(standard_codec::decode(standard_codec::encode(record)), record);
}

TEST(StandardCodecTest, RefusesMalformedInputWithoutCrashing) {
  struct Case {
    const char* why;
    Bytes bytes;
  };
  // The "huge" rows claim 4294967295 bytes or elements with almost nothing behind them, so a size
  // has to be compared with the remaining input before memory is reserved; the int64 list alone
  // would ask for about 34 GB. Other rows are complete in structure and break a single rule: the
  // non-text key is a whole int32 followed by a null, and C0 AF spells U+002F in two bytes where
  // one is enough.
  const std::vector<Case> cases = {
      {"empty input", {}},
      {"truncated int32", {3, 1, 2}},
      {"truncated int64", {4, 1, 2, 3, 4, 5, 6, 7}},
      {"truncated double padding", {6, 0, 0}},
      {"text longer than input", {7, 5, 'a'}},
      {"three-byte size cut short", {7, 254, 1}},
      {"huge text size", {7, 255, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"huge byte list", {8, 255, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}},
      {"huge int64 list", {10, 255, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
      {"huge float32 list", {14, 255, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"huge list", {12, 255, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
      {"huge map", {13, 255, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0}},
      {"list short of elements", {12, 3, 0, 0}},
      {"int32 list short of elements", {9, 2, 0, 0, 1, 0, 0, 0}},
      {"unknown type byte", {15}},
      {"large integer type", {5, 1, '1'}},
      {"type 255", {255}},
      {"trailing bytes", {0, 0}},
      {"invalid UTF-8", {7, 1, 0xFF}},
      {"overlong UTF-8", {7, 2, 0xC0, 0xAF}},
      {"UTF-16 surrogate in UTF-8", {7, 3, 0xED, 0xA0, 0x80}},
      {"code point above U+10FFFF", {7, 4, 0xF4, 0x90, 0x80, 0x80}},
      {"map key not a text", {13, 1, 3, 1, 0, 0, 0, 0}},
      {"duplicate map key", {13, 2, 7, 1, 'a', 0, 7, 1, 'a', 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW((void)standard_codec::decode(c.bytes), DecodeError);
    // Walking builds no map or string, yet it must still notice duplicate keys and invalid UTF-8.
    EXPECT_THROW(skipWhole(c.bytes), DecodeError);
  }
}

TEST(StandardCodecTest, BoundsNestingDepth) {
  auto nested = [](int depth) {
    Bytes bytes;
    // Each level is a list holding one element, so nested(2) gives {12, 1, 12, 1, 0}, with a null
    // innermost.
    for (int i = 0; i < depth; ++i) bytes.insert(bytes.end(), {12, 1});
    bytes.push_back(0);
    return bytes;
  };
  // The innermost null doesn't use up a level: exactly kMaxDepth lists around it pass, and one
  // more is refused.
  EXPECT_NO_THROW((void)standard_codec::decode(nested(standard_codec::kMaxDepth)));
  EXPECT_THROW((void)standard_codec::decode(nested(standard_codec::kMaxDepth + 1)), DecodeError);
  // A million levels would overflow the stack if depth were not checked first.
  EXPECT_THROW((void)standard_codec::decode(nested(1'000'000)), DecodeError);
  EXPECT_NO_THROW(skipWhole(nested(standard_codec::kMaxDepth)));
  EXPECT_THROW(skipWhole(nested(standard_codec::kMaxDepth + 1)), DecodeError);
  EXPECT_THROW(skipWhole(nested(1'000'000)), DecodeError);
}

TEST(StandardCodecTest, ValidatesUtf8Strictly) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("\xF0\x9F\x98\x80"));      // U+1F600
  EXPECT_TRUE(isValidUtf8("\xF4\x8F\xBF\xBF"));      // U+10FFFF
  // The explicit length keeps all three bytes; built from the bare literal, the string would end
  // at "a".
  EXPECT_TRUE(isValidUtf8(std::string("a\0b", 3)));  // a zero byte is still UTF-8
  EXPECT_FALSE(isValidUtf8("\xE0\x80\x80"));         // overlong U+0000
  // F8 would lead a five-byte sequence, which UTF-8 doesn't allow.
  EXPECT_FALSE(isValidUtf8("\xF8\x88\x80\x80\x80"));
  // A continuation byte with no lead byte before it.
  EXPECT_FALSE(isValidUtf8("\x80"));
  // E2 announces three bytes, but the text ends after two.
  EXPECT_FALSE(isValidUtf8("\xE2\x82"));
}

}  // namespace
}  // namespace korvel::channel
