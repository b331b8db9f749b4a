/*
 * Recognises a single decimal digit at the front of UTF-8 text, Western, Arabic-Indic or Persian,
 * and rewrites all digits of a text in one chosen set by asking that recogniser at each position.
 */
#include "korvel/timelang/digits.h"

namespace korvel::timelang {

namespace {
// U+0660..U+0669 are D9 A0..D9 A9 in UTF-8; U+06F0..U+06F9 are DB B0..DB B9.
constexpr unsigned char kArabicLead = 0xD9;
constexpr unsigned char kArabicZero = 0xA0;
constexpr unsigned char kPersianLead = 0xDB;
constexpr unsigned char kPersianZero = 0xB0;
}  // namespace

DigitAt digitAt(std::string_view utf8) {
  if (utf8.empty()) return {};
  const auto first = static_cast<unsigned char>(utf8[0]);
  if (first >= '0' && first <= '9') return {first - '0', 1};
  // A lone lead byte at the end of the text is no digit; the second byte is read only once it
  // exists.
  if (utf8.size() < 2) return {};
  const auto second = static_cast<unsigned char>(utf8[1]);
  // D9 A5 (٥) gives A5 - A0 = 5, two bytes long.
  if (first == kArabicLead && second >= kArabicZero && second <= kArabicZero + 9) {
    return {second - kArabicZero, 2};
  }
  if (first == kPersianLead && second >= kPersianZero && second <= kPersianZero + 9) {
    return {second - kPersianZero, 2};
  }
  return {};
}

std::string withDigits(std::string_view utf8, DigitSet set) {
  std::string result;
  // The worst case is a one-byte Western digit becoming two bytes.
  result.reserve(utf8.size() * 2);
  while (!utf8.empty()) {
    const DigitAt digit = digitAt(utf8);
    if (digit.bytes == 0) {
      // Copying other characters bytewise is sound: UTF-8 trail bytes (80..BF) never equal a
      // digit's first byte.
      result += utf8.front();
      utf8.remove_prefix(1);
      continue;
    }
    switch (set) {
      case DigitSet::Western:
        result += static_cast<char>('0' + digit.value);
        break;
      case DigitSet::ArabicIndic:
        result += static_cast<char>(kArabicLead);
        result += static_cast<char>(kArabicZero + digit.value);
        break;
      case DigitSet::Persian:
        result += static_cast<char>(kPersianLead);
        result += static_cast<char>(kPersianZero + digit.value);
        break;
    }
    utf8.remove_prefix(digit.bytes);
  }
  return result;
}

}  // namespace korvel::timelang
