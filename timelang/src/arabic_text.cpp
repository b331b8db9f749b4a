#include "korvel/timelang/arabic_text.h"

namespace korvel::timelang {

namespace {

// The code point at the start of `utf8` when it is a two-byte sequence (the
// Arabic block is all two-byte), or 0 with `bytes` 0 for anything else.
struct TwoByte {
  char32_t code = 0;
  std::size_t bytes = 0;
};

TwoByte twoByteAt(std::string_view utf8) {
  if (utf8.size() < 2) return {};
  const auto lead = static_cast<unsigned char>(utf8[0]);
  const auto trail = static_cast<unsigned char>(utf8[1]);
  if (lead < 0xC2 || lead > 0xDF || (trail & 0xC0) != 0x80) return {};
  return {static_cast<char32_t>(((lead & 0x1F) << 6) | (trail & 0x3F)), 2};
}

void appendTwoByte(std::string& out, char32_t code) {
  out += static_cast<char>(0xC0 | (code >> 6));
  out += static_cast<char>(0x80 | (code & 0x3F));
}

bool isDropped(char32_t code) {
  return (code >= 0x064B && code <= 0x065F) || code == 0x0670 || code == 0x0640;
}

// The letters of the Arabic alphabet proper, hamza to ya, plus the extra
// letters Persian keyboards type; a ta marbuta followed by one of them is not
// at the end of its word.
bool isArabicLetter(char32_t code) {
  return (code >= 0x0621 && code <= 0x064A) || (code >= 0x0671 && code <= 0x06D3);
}

char32_t folded(char32_t code) {
  switch (code) {
    case 0x0622:  // آ
    case 0x0623:  // أ
    case 0x0625:  // إ
    case 0x0671:  // ٱ
      return 0x0627;
    case 0x0649:  // ى
    case 0x06CC:  // Persian ی
      return 0x064A;
    case 0x06A9:  // Persian ک
      return 0x0643;
    default:
      return code;
  }
}

constexpr char32_t kTaMarbuta = 0x0629;
constexpr char32_t kHa = 0x0647;

}  // namespace

std::string foldArabic(std::string_view utf8) {
  std::string result;
  result.reserve(utf8.size());
  // A ta marbuta waits here until the next kept character shows whether it
  // ends its word; marks between it and that character do not count.
  bool pendingTaMarbuta = false;
  const auto flushTaMarbuta = [&](bool wordGoesOn) {
    if (!pendingTaMarbuta) return;
    appendTwoByte(result, wordGoesOn ? kTaMarbuta : kHa);
    pendingTaMarbuta = false;
  };
  while (!utf8.empty()) {
    const TwoByte c = twoByteAt(utf8);
    if (c.bytes == 0) {
      flushTaMarbuta(false);
      result += utf8.front();
      utf8.remove_prefix(1);
      continue;
    }
    utf8.remove_prefix(c.bytes);
    if (isDropped(c.code)) continue;
    flushTaMarbuta(isArabicLetter(c.code));
    if (c.code == kTaMarbuta) {
      pendingTaMarbuta = true;
      continue;
    }
    appendTwoByte(result, folded(c.code));
  }
  flushTaMarbuta(false);
  return result;
}

}  // namespace korvel::timelang
