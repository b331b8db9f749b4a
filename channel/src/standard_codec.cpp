/*
 * Writes values as a type byte followed by any payload and reads them back through a Reader that
 * moves forward over the input. Numbers are little-endian, sizes take one, three or five bytes,
 * and doubles and typed lists are padded to offsets counted from the start of the buffer, so
 * writer and reader must agree on that start. Reading and skipping check the input and throw
 * DecodeError; the two have to change together, since decodeCall picks one or the other for the
 * same kind of bytes.
 */
#include "korvel/channel/standard_codec.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string_view>
#include <type_traits>

namespace korvel::channel {

namespace {

// Copies the bits into an unsigned integer of the same size, so that floats can be shifted too and
// the host's byte order does not matter. An int32 of 258 comes out as 2, 1, 0, 0.
template <typename T>
void writeLittleEndian(Bytes& out, T value) {
  using Raw = std::conditional_t<sizeof(T) == 8, std::uint64_t,
                                 std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>>;
  const auto raw = std::bit_cast<Raw>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(raw >> (8 * i)));
  }
}

// Pads with zeros up to the next multiple of the alignment, counted from the start of out.
// Whatever is already in the buffer shifts the padding, so a value encoded on its own cannot
// simply be appended to another message.
void writeAlignment(Bytes& out, std::size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(0);
}

template <typename T>
void writeTypedList(Bytes& out, standard_codec::Type type, const std::vector<T>& list) {
  out.push_back(static_cast<std::uint8_t>(type));
  standard_codec::writeSize(out, list.size());
  // Done for an empty list as well, since readTypedList aligns whatever the count.
  writeAlignment(out, sizeof(T));
  for (const T& element : list) writeLittleEndian(out, element);
}

// The text is written unchecked; it has to be valid UTF-8 or the reader will refuse it.
void writeText(Bytes& out, const std::string& text) {
  out.push_back(static_cast<std::uint8_t>(standard_codec::Type::Text));
  standard_codec::writeSize(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

// Accepts well-formed UTF-8 only: the lead byte gives the length and the first bits, and each
// following byte adds six more. For C3 A9 the code starts as 3 and becomes 3 * 64 + 41 = 233,
// above the two-byte minimum of 0x80. Empty text is valid.
bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
      minimum = 0x10000;
    } else {
      return false;
    }
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, values past the last code point and surrogates. C0 80 decodes to 0,
    // below the minimum of 0x80, and so is no second spelling of NUL.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

namespace standard_codec {

// Sizes up to 253 are their own byte; 254 and 255 announce a 16-bit or 32-bit size. So 253 is one
// byte, 254 becomes 254, 254, 0 and 300 becomes 254, 44, 1.
void writeSize(Bytes& out, std::size_t size) {
  if (size < 254) {
    out.push_back(static_cast<std::uint8_t>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(254);
    writeLittleEndian(out, static_cast<std::uint16_t>(size));
  } else {
    if (size > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("Value too large to encode");
    }
    out.push_back(255);
    writeLittleEndian(out, static_cast<std::uint32_t>(size));
  }
}

void write(Bytes& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.push_back(static_cast<std::uint8_t>(Type::Null));
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(static_cast<std::uint8_t>(v ? Type::True : Type::False));
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out.push_back(static_cast<std::uint8_t>(Type::Int32));
          writeLittleEndian(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.push_back(static_cast<std::uint8_t>(Type::Int64));
          writeLittleEndian(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back(static_cast<std::uint8_t>(Type::Float64));
          // A double encoded alone has its type byte at 0, zeros at 1 to 7 and its bits at 8 to
          // 15.
          writeAlignment(out, 8);
          writeLittleEndian(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          writeText(out, v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out.push_back(static_cast<std::uint8_t>(Type::Bytes));
          writeSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, Int32List>) {
          writeTypedList(out, Type::Int32List, v);
        } else if constexpr (std::is_same_v<T, Int64List>) {
          writeTypedList(out, Type::Int64List, v);
        } else if constexpr (std::is_same_v<T, Float32List>) {
          writeTypedList(out, Type::Float32List, v);
        } else if constexpr (std::is_same_v<T, Float64List>) {
          writeTypedList(out, Type::Float64List, v);
        } else if constexpr (std::is_same_v<T, List>) {
          out.push_back(static_cast<std::uint8_t>(Type::List));
          writeSize(out, v.size());
          for (const Value& element : v) write(out, element);
        } else {
          // An alternative added to Value without a branch of its own stops the build here instead
          // of being written as a map.
          static_assert(std::is_same_v<T, Map>);
          out.push_back(static_cast<std::uint8_t>(Type::Map));
          writeSize(out, v.size());
          for (const auto& [key, element] : v) {
            writeText(out, key);
            write(out, element);
          }
        }
      },
      value.data);
}

Bytes encode(const Value& value) {
  Bytes out;
  write(out, value);
  return out;
}

Value decode(std::span<const std::uint8_t> input) {
  Reader reader(input);
  Value value = reader.read();
  reader.expectEnd();
  return value;
}

Value Reader::read() { return readValue(0); }

void Reader::expectEnd() const {
  if (!atEnd()) throw DecodeError("Trailing bytes after the encoded value");
}

// The bounds check behind the reads below. It compares with what remains instead of adding to
// position_, so a huge count cannot overflow, and on failure the position is unchanged.
std::span<const std::uint8_t> Reader::take(std::size_t count) {
  if (count > remaining()) throw DecodeError("Encoded value is truncated");
  auto part = input_.subspan(position_, count);
  position_ += count;
  return part;
}

std::uint8_t Reader::readByte() { return take(1)[0]; }

template <typename T>
T Reader::readScalar() {
  using Raw = std::conditional_t<sizeof(T) == 8, std::uint64_t,
                                 std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>>;
  const auto bytes = take(sizeof(T));
  Raw raw = 0;
  // Cast before the shift: a plain byte promotes to int, too narrow for the upper half of a 64-bit
  // value.
  for (std::size_t i = 0; i < sizeof(T); ++i) raw |= static_cast<Raw>(bytes[i]) << (8 * i);
  return std::bit_cast<T>(raw);
}

// Undoes writeSize. A longer form than needed is accepted too: 254, 5, 0 gives 5.
std::size_t Reader::readSize() {
  const std::uint8_t first = readByte();
  if (first < 254) return first;
  if (first == 254) return readScalar<std::uint16_t>();
  return readScalar<std::uint32_t>();
}

void Reader::align(std::size_t alignment) {
  // The outer modulo turns a full step into none: with alignment 8 the padding is 6 at position 2,
  // and 0 rather than 8 at position 8.
  const std::size_t padding = (alignment - position_ % alignment) % alignment;
  (void)take(padding);
}

template <typename T>
std::vector<T> Reader::readTypedList(std::size_t alignment) {
  const std::size_t count = readSize();
  align(alignment);
  // Checked against what remains before anything is allocated.
  if (count > remaining() / sizeof(T)) throw DecodeError("Encoded value is truncated");
  std::vector<T> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) list.push_back(readScalar<T>());
  return list;
}

// depth is the number of lists and maps around this value. A container at kMaxDepth is refused
// while a scalar there still passes, which bounds the recursion whatever the input holds.
Value Reader::readValue(int depth) {
  const auto type = readByte();
  switch (static_cast<Type>(type)) {
    case Type::Null:
      return nullptr;
    case Type::True:
      return true;
    case Type::False:
      return false;
    case Type::Int32:
      return readScalar<std::int32_t>();
    case Type::Int64:
      return readScalar<std::int64_t>();
    case Type::Float64:
      align(8);
      return readScalar<double>();
    case Type::Text: {
      const std::size_t size = readSize();
      const auto bytes = take(size);
      std::string text(bytes.begin(), bytes.end());
      if (!isValidUtf8(text)) throw DecodeError("Encoded text is not valid UTF-8");
      return text;
    }
    case Type::Bytes: {
      const std::size_t size = readSize();
      const auto bytes = take(size);
      return Bytes(bytes.begin(), bytes.end());
    }
    case Type::Int32List:
      return readTypedList<std::int32_t>(4);
    case Type::Int64List:
      return readTypedList<std::int64_t>(8);
    case Type::Float32List:
      return readTypedList<float>(4);
    case Type::Float64List:
      return readTypedList<double>(8);
    case Type::List: {
      if (depth >= kMaxDepth) throw DecodeError("Encoded value is nested too deeply");
      const std::size_t count = readSize();
      // Every element takes at least one byte.
      if (count > remaining()) throw DecodeError("Encoded value is truncated");
      List list;
      list.reserve(count);
      for (std::size_t i = 0; i < count; ++i) list.push_back(readValue(depth + 1));
      return list;
    }
    case Type::Map: {
      if (depth >= kMaxDepth) throw DecodeError("Encoded value is nested too deeply");
      const std::size_t count = readSize();
      // Every entry takes at least two bytes: a key and a value.
      if (count > remaining() / 2) throw DecodeError("Encoded value is truncated");
      Map map;
      for (std::size_t i = 0; i < count; ++i) {
        Value key = readValue(depth + 1);
        auto* text = std::get_if<std::string>(&key.data);
        if (text == nullptr) throw DecodeError("Map key is not a text");
        Value element = readValue(depth + 1);
        // emplace leaves an existing entry alone and reports it, so a repeated key is refused
        // rather than silently resolved.
        if (!map.emplace(std::move(*text), std::move(element)).second) {
          throw DecodeError("Map key appears twice");
        }
      }
      return map;
    }
  }
  throw DecodeError("Unknown value type " + std::to_string(type));
}

// Looks at the next type byte without consuming it. An unknown byte is passed on as it is; the
// following read or skip is what refuses it.
std::optional<Type> Reader::peekType() const {
  if (atEnd()) return std::nullopt;
  return static_cast<Type>(input_[position_]);
}

void Reader::skip() { skipValue(0); }

void Reader::skipTypedList(std::size_t size) {
  const std::size_t count = readSize();
  align(size);
  // Dividing keeps the test free of overflow, and passing it proves that count * size fits in what
  // remains.
  if (count > remaining() / size) throw DecodeError("Encoded value is truncated");
  (void)take(count * size);
}

// Mirrors readValue: the same input is refused, for the same reasons.
void Reader::skipValue(int depth) {
  const auto type = readByte();
  switch (static_cast<Type>(type)) {
    case Type::Null:
    case Type::True:
    case Type::False:
      return;
    case Type::Int32:
      (void)take(4);
      return;
    case Type::Int64:
      (void)take(8);
      return;
    case Type::Float64:
      align(8);
      (void)take(8);
      return;
    case Type::Text: {
      const auto bytes = take(readSize());
      if (!isValidUtf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) {
        throw DecodeError("Encoded text is not valid UTF-8");
      }
      return;
    }
    case Type::Bytes:
      (void)take(readSize());
      return;
    case Type::Int32List:
    case Type::Float32List:
      skipTypedList(4);
      return;
    case Type::Int64List:
    case Type::Float64List:
      skipTypedList(8);
      return;
    case Type::List: {
      if (depth >= kMaxDepth) throw DecodeError("Encoded value is nested too deeply");
      const std::size_t count = readSize();
      if (count > remaining()) throw DecodeError("Encoded value is truncated");
      for (std::size_t i = 0; i < count; ++i) skipValue(depth + 1);
      return;
    }
    case Type::Map: {
      if (depth >= kMaxDepth) throw DecodeError("Encoded value is nested too deeply");
      const std::size_t count = readSize();
      if (count > remaining() / 2) throw DecodeError("Encoded value is truncated");
      // Views into the input: only the repeated key check keeps anything.
      std::vector<std::string_view> keys;
      keys.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = position_;
        skipValue(depth + 1);
        // skipValue has consumed at least the type byte, so start is a valid index even if the key
        // ended the input.
        if (input_[start] != static_cast<std::uint8_t>(Type::Text)) {
          throw DecodeError("Map key is not a text");
        }
        // A second reader finds the key's text behind its size prefix, which may be one, three or
        // five bytes long, without moving this one.
        Reader key(input_, start + 1);
        const std::size_t size = key.readSize();
        keys.emplace_back(reinterpret_cast<const char*>(input_.data()) + key.position_, size);
        skipValue(depth + 1);
      }
      // Sorting puts equal keys side by side, so comparing neighbours finds every repeat without
      // building a map.
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
        throw DecodeError("Map key appears twice");
      }
      return;
    }
  }
  throw DecodeError("Unknown value type " + std::to_string(type));
}

}  // namespace standard_codec
}  // namespace korvel::channel
