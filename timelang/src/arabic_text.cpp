#include "korvel/timelang/arabic_text.h"

namespace korvel::timelang {

namespace {

// The character at the start of `utf8`: its code point and length, or
// `valid` false for a byte that starts no well-formed UTF-8 sequence
// (overlong forms, surrogates and code points past U+10FFFF included).
struct CodePoint {
  char32_t code = 0;
  std::size_t bytes = 1;
  bool valid = false;
};

CodePoint codePointAt(std::string_view utf8) {
  const auto lead = static_cast<unsigned char>(utf8[0]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t bytes = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    bytes = 2;
    code = lead & 0x1F;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    bytes = 3;
    code = lead & 0x0F;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    bytes = 4;
    code = lead & 0x07;
    smallest = 0x10000;
  } else {
    return {};
  }
  if (utf8.size() < bytes) return {};
  for (std::size_t i = 1; i < bytes; ++i) {
    const auto trail = static_cast<unsigned char>(utf8[i]);
    if ((trail & 0xC0) != 0x80) return {};
    code = (code << 6) | (trail & 0x3F);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, bytes, true};
}

constexpr std::string_view kReplacement = "\uFFFD";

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
    const CodePoint c = codePointAt(utf8);
    const std::string_view bytes = utf8.substr(0, c.bytes);
    utf8.remove_prefix(c.bytes);
    if (!c.valid) {
      // Copied as it stands, a stray byte could meet another once the marks
      // between them are gone and make a letter that was never typed.
      flushTaMarbuta(false);
      result += kReplacement;
      continue;
    }
    if (isDropped(c.code)) continue;
    flushTaMarbuta(isArabicLetter(c.code));
    if (c.code == kTaMarbuta) {
      pendingTaMarbuta = true;
    } else if (const char32_t f = folded(c.code); f != c.code) {
      appendTwoByte(result, f);
    } else {
      result += bytes;
    }
  }
  flushTaMarbuta(false);
  return result;
}

}  // namespace korvel::timelang
