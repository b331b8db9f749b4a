#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "korvel/channel/value.h"

namespace korvel::channel {

// Raised for any input that is not one well-formed encoded value.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The standard binary message codec: one type byte, then the content,
// little-endian numbers, sizes in 1, 3 or 5 bytes, and typed number lists and
// doubles aligned to their element size relative to the start of the message.
namespace standard_codec {

// Lists and maps may nest this deep; deeper input is refused.
inline constexpr int kMaxDepth = 64;

enum class Type : std::uint8_t {
  Null = 0,
  True = 1,
  False = 2,
  Int32 = 3,
  Int64 = 4,
  Float64 = 6,
  Text = 7,
  Bytes = 8,
  Int32List = 9,
  Int64List = 10,
  Float64List = 11,
  List = 12,
  Map = 13,
  Float32List = 14,
};

// Appends the encoding of `value` to `out`; alignment counts from out's start.
void write(Bytes& out, const Value& value);
void writeSize(Bytes& out, std::size_t size);

[[nodiscard]] Bytes encode(const Value& value);
// Decodes exactly one value that fills the whole input.
[[nodiscard]] Value decode(std::span<const std::uint8_t> input);

// Reads values one after another from a message; used by the method codec.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}
  // Starts reading at `start`; alignment still counts from the input's first byte.
  Reader(std::span<const std::uint8_t> input, std::size_t start)
      : input_(input), position_(start <= input.size() ? start : input.size()) {}

  [[nodiscard]] Value read();
  // Goes past one value with every check `read` makes, building nothing.
  void skip();
  // The type byte of the next value, not consumed; none at the end.
  [[nodiscard]] std::optional<Type> peekType() const;
  [[nodiscard]] bool atEnd() const { return position_ == input_.size(); }
  [[nodiscard]] std::size_t remaining() const { return input_.size() - position_; }
  void expectEnd() const;

 private:
  Value readValue(int depth);
  void skipValue(int depth);
  void skipTypedList(std::size_t size);
  std::uint8_t readByte();
  std::size_t readSize();
  template <typename T>
  T readScalar();
  template <typename T>
  std::vector<T> readTypedList(std::size_t alignment);
  void align(std::size_t alignment);
  std::span<const std::uint8_t> take(std::size_t count);

  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;
};

}  // namespace standard_codec

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::string_view text);

}  // namespace korvel::channel
