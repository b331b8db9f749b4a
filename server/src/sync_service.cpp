/*
 * Answers the requests of a task and reminder sync service: accounts and sign-in tokens, devices,
 * commands that change records, a paged change feed, delivery receipts, assistant connections and
 * voice drafts. handle catches what route and the handlers throw, so a handler stops with refuse
 * at the point where something is wrong. Handlers read fields through small typed readers, then
 * work on storage_ inside callbacks, and account-wide checks take the account lock before they
 * read. Password hashing is kept outside those callbacks. A change to a record goes through apply,
 * which ties it to a command id so that a retry is answered and not repeated.
 */
#include "korvel/server/sync_service.h"

#include "korvel/server/http_parsing.h"
#include "korvel/server/json_reader.h"
#include "korvel/server/text_interpreter.h"
#include "korvel/server/voice_interpreter.h"
#include "service_support.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace korvel::server {

const char* const SyncService::kBodyTooLarge = "حجم الطلب أكبر من المسموح.";
const char* const SyncService::kUnknownRoute = "هذا الطلب غير معروف لدى الخادم.";
const char* const SyncService::kUnreadableRequest = "تعذر قراءة الطلب: النص ليس JSON صالحًا.";
const char* const SyncService::kInternalError = "حدث خطأ في الخادم. حاول مرة أخرى لاحقًا.";
const char* const SyncService::kHeadersTooLarge = "ترويسات الطلب أكبر من المسموح.";
const char* const SyncService::kUnreadableForm = "تعذر قراءة حقول النموذج.";
const char* const SyncService::kUnavailable = "الخادم غير متاح الآن. حاول مرة أخرى لاحقًا.";
const char* const SyncService::kTooManyConnections =
    "اتصالات كثيرة من عنوانك. انتظر قليلًا ثم حاول مرة أخرى.";

using namespace detail;

namespace {

constexpr const char* kNotAnObject = "تعذر قراءة الطلب: يلزم كائن JSON.";
constexpr const char* kSignInAgain = "انتهت جلسة الدخول. سجّل الدخول من جديد.";
constexpr const char* kWrongCredentials = "البريد الإلكتروني أو كلمة المرور غير صحيحة.";
constexpr const char* kEmailTaken = "يوجد حساب بهذا البريد الإلكتروني.";
constexpr const char* kInvalidEmail = "أدخل بريدًا إلكترونيًا صحيحًا.";
constexpr const char* kPasswordLength = "اختر كلمة مرور من 12 إلى 256 حرفًا.";
constexpr const char* kWrongCurrentPassword = "كلمة المرور الحالية غير صحيحة.";
constexpr const char* kUnsupportedVersion = "إصدار العملية غير مدعوم.";
constexpr const char* kUnknownOperation = "عملية غير معروفة.";
constexpr const char* kMissingEntity = "هذا العنصر غير موجود على الخادم.";
constexpr const char* kStaleRevision = "تغير هذا العنصر على الخادم منذ آخر مزامنة.";
constexpr const char* kEntityExists = "يوجد عنصر بهذا المعرّف على الخادم.";
constexpr const char* kTooManySteps = "وصلت المهمة إلى الحد الأقصى: 200 خطوة.";
constexpr const char* kUnknownDevice = "هذا الجهاز غير مسجل لدى الخادم.";
constexpr const char* kStaleReceipt = "الإيصال يخص نسخة سابقة من المنبّه.";
constexpr const char* kVoiceOff = "الفهم السحابي غير مفعّل لحسابك أو لا توجد حصة متاحة.";
constexpr const char* kRecordingTooLarge = "التسجيل أكبر من الحد المسموح.";
constexpr const char* kUnknownIntegration = "هذا الاتصال غير موجود.";
constexpr const char* kNoConsent = "الموافقة على إرسال الطلب للفهم السحابي مطلوبة.";
constexpr const char* kInterpretationFailed = "تعذر فهم الطلب الآن. حاول مرة أخرى لاحقًا.";
constexpr const char* kWrongMethod = "طريقة الطلب غير مدعومة لهذا المسار.";
constexpr const char* kInvalidCursor = "موضع المزامنة غير صالح.";
constexpr const char* kTooDeep = "تعذر قراءة الطلب: بنية JSON متداخلة أكثر من المسموح.";
constexpr const char* kTooManyAttempts = "محاولات كثيرة. انتظر قليلًا ثم حاول مرة أخرى.";
constexpr const char* kDraftInProgress = "هذا الطلب قيد الفهم الآن. حاول بعد قليل.";
constexpr const char* kAnotherDraftRunning =
    "يجري فهم طلب آخر لحسابك الآن. انتظر حتى ينتهي ثم حاول مرة أخرى.";

// feed asks storage for one row more than this, to learn whether another page follows.
constexpr std::size_t kPageSize = 100;
// Idle tokens removed by each sign-in, so that removing them never takes long.
constexpr std::size_t kIdleTokensRemoved = 100;
// The number also stands in the text of kTooManySteps, so the two have to change together.
constexpr std::size_t kMaxSteps = 200;
// Counted in bytes, unlike titles and notes, whose limits count UTF-16 units.
constexpr std::size_t kMaxIdBytes = 128;
// The app limits notes only in its edit dialog; the body limit bounds them here.
constexpr std::size_t kMaxNotesUnits = 1 << 20;

// Being noreturn matters to the readers below: after a failed check they go straight on to
// dereference an optional or read a typed value.
[[noreturn]] void invalidField(const std::string& key) {
  refuse(422, "قيمة غير صالحة للحقل \"" + key + "\".");
}

}  // namespace

namespace detail {

// The throw unwinds to handle, which sends status and message, and adds current to the body when
// it is an object. Callers pass the stored record there so that the app can see what its change
// collided with.
[[noreturn]] void refuse(int status, const std::string& message, Json current) {
  throw Refusal{status, message, std::move(current)};
}

// Length in UTF-16 code units of valid UTF-8 text (the JSON parser has
// already checked the encoding).
std::size_t utf16Units(const std::string& text) {
  // Lead bytes are counted and continuation bytes skipped, so nothing has to be decoded. A
  // two-byte Arabic letter counts 1, and an emoji that starts with 0xF0 counts 2, as its surrogate
  // pair would.
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes have the form 10xxxxxx. Code points past U+FFFF, the ones that take two
    // UTF-16 units, have a lead byte of 0xF0 or more.
    if ((byte & 0xC0) != 0x80) {
      units += byte >= 0xF0 ? 2 : 1;
    }
  }
  return units;
}

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isUtf8(const std::string& text) {
  // Form parts do not pass the JSON parser, so voiceDraft checks them here before their text
  // enters a JSON value. An empty text is valid.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      point = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      point = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      point = byte & 0x07;
    } else {
      return false;
    }
    // The sequence is cut off by the end of the text. Without this test the loop below would read
    // past it.
    if (i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits. For E2 82 AC the lead byte gives 2, then 82 makes
      // 0x82 and AC makes 0x20AC.
      point = (point << 6) | (next & 0x3F);
    }
    // The smallest code point that needs this many bytes. C0 80 decodes to 0, which is below 0x80,
    // and is refused as overlong.
    const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace detail

namespace {

// An empty text counts as blank too, since all_of holds for an empty range.
bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Field readers: absent keys give nullopt; present keys of the wrong kind
// are refused with 422.
const Json* field(const Json& object, const char* key) {
  // The pointer leads into object, so it is good as long as that object lives and is not changed.
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> optionalText(const Json& object, const char* key,
                                        std::size_t maxUnits = 256) {
  // An explicit null is present and not a string, so it is refused here. The readers for times,
  // days and nullable ids accept it.
  const Json* value = field(object, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  // The kind has to be tested first, because get_ref throws a JSON error on a value that is not a
  // string, and handle would answer that with 500 where 422 is due.
  if (!value->is_string() || utf16Units(value->get_ref<const std::string&>()) > maxUnits) {
    invalidField(key);
  }
  return value->get<std::string>();
}

std::string requiredText(const Json& object, const char* key, std::size_t maxUnits = 256) {
  auto text = optionalText(object, key, maxUnits);
  if (!text) {
    invalidField(key);
  }
  return *text;
}

std::string requiredId(const Json& object, const char* key) {
  const std::string id = requiredText(object, key, kMaxIdBytes);
  // requiredText measured UTF-16 units and this measures bytes: 100 Arabic letters pass there as
  // 100 units and are refused here as 200 bytes.
  if (id.empty() || id.size() > kMaxIdBytes || isBlank(id)) {
    invalidField(key);
  }
  return id;
}

std::string requiredTitle(const Json& object, const char* key) {
  const std::string title = requiredText(object, key, 256);
  if (isBlank(title)) {
    invalidField(key);
  }
  return title;
}

// Absent and false stay distinct in the result, so callers can choose their own default or keep a
// stored value.
std::optional<bool> optionalFlag(const Json& object, const char* key) {
  const Json* value = field(object, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (!value->is_boolean()) {
    invalidField(key);
  }
  return value->get<bool>();
}

// A number written with a fraction, such as 1.0, is parsed as floating point and therefore
// refused.
std::optional<std::int64_t> optionalInteger(const Json& object, const char* key) {
  const Json* value = field(object, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  // Whole numbers past 2^63 - 1 arrive unsigned and would wrap around.
  if (!value->is_number_integer() ||
      (value->is_number_unsigned() &&
       value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    invalidField(key);
  }
  return value->get<std::int64_t>();
}

// Times: an ISO-8601 date and time with a zone ("Z" or an offset), written
// back as the UTC instant with milliseconds.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> parseInstant(
    const std::string& text) {
  // The date and time take a fixed 19 characters, and %n reports how many were read.
  // "2024-5-01T10:00:00" yields six numbers as well but consumes 18, so it is refused.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d%n", &year, &month, &day, &hour,
                  &minute, &second, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  // What is left after the seconds is an optional fraction and the zone, and at moves past each
  // part that is recognised.
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the third are read but dropped, so ".1239" gives 123 milliseconds.
      if (digits < 3) {
        millis = millis * 10 + (text[at] - '0');
      }
      ++digits;
      ++at;
    }
    if (digits == 0) {
      return std::nullopt;
    }
    // Short fractions are scaled up: ".5" leaves millis at 5 after one digit, and two rounds make
    // it 500.
    for (int i = digits; i < 3; ++i) {
      millis *= 10;
    }
  }
  std::int64_t offsetMinutes = 0;
  if (at < text.size() && text[at] == 'Z' && at + 1 == text.size()) {
    // An offset fills exactly the last six characters, as in "+03:00". The length is compared
    // first, so text[at + 3] stays within the text.
    at = text.size();
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int hours = 0, minutes = 0;
    if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &hours, &minutes) != 2 || hours > 23 ||
        minutes > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together, and the offset is taken away at the end:
    // 10:00:00+03:00 gives 180 minutes and becomes 07:00 UTC.
    offsetMinutes = (text[at] == '-' ? -1 : 1) * (hours * 60 + minutes);
    at = text.size();
  }
  // Characters that neither branch took, such as text after the zone, make the whole value
  // invalid.
  if (at != text.size()) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // sscanf accepts numbers such as month 13 or 30 February, and ok() is what turns them away. A
  // leap second written as 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(millis) -
         minutes(offsetMinutes);
}

}  // namespace

std::string detail::formatInstant(std::chrono::sys_time<std::chrono::milliseconds> instant) {
  using namespace std::chrono;
  // floor rounds down for instants before 1970 as well, so the time of day below is not negative.
  const auto day = floor<days>(instant);
  const year_month_day date(day);
  const hh_mm_ss time(instant - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

// Record times come straight from the system clock, while token ages are measured with
// options_.wallClock in tokenUse.
std::string detail::now() {
  return formatInstant(
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

namespace {

// A time field: absent, null, or a zoned ISO text.
std::optional<Json> optionalInstant(const Json& object, const char* key) {
  // The result has three cases that applyChange relies on: nullopt leaves the stored value alone,
  // a JSON null clears it, and a text replaces it.
  const Json* value = field(object, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_null()) {
    return Json(nullptr);
  }
  if (!value->is_string()) {
    invalidField(key);
  }
  const auto instant = parseInstant(value->get<std::string>());
  if (!instant) {
    invalidField(key);
  }
  // Whatever offset the app sent, the record holds the UTC form with milliseconds, so the same
  // instant is written in the same way.
  return Json(formatInstant(*instant));
}

// A calendar day "YYYY-MM-DD": absent, null or valid.
std::optional<Json> optionalDay(const Json& object, const char* key) {
  const Json* value = field(object, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_null()) {
    return Json(nullptr);
  }
  // Both the consumed count and the size must be 10: the first refuses one-digit months and days,
  // the second refuses text after the day. "2024-02-30" passes both and fails ok(). The day is
  // returned as it was sent, with no time zone applied.
  int year = 0, month = 0, day = 0, consumed = 0;
  if (!value->is_string() ||
      std::sscanf(value->get_ref<const std::string&>().c_str(), "%4d-%2d-%2d%n", &year, &month,
                  &day, &consumed) != 3 ||
      consumed != 10 || value->get_ref<const std::string&>().size() != 10 ||
      !std::chrono::year_month_day(std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day)))
           .ok()) {
    invalidField(key);
  }
  return *value;
}

// Text or null.
std::optional<Json> optionalNullableId(const Json& object, const char* key) {
  const Json* value = field(object, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_null()) {
    return Json(nullptr);
  }
  // requiredId looks the key up again and applies the usual id rules, so an empty text is refused
  // and does not count as null.
  return Json(requiredId(object, key));
}

// Checks length and blankness and does not look the name up in zone data, so callers get some text
// of at most 64 units. The fallback applies to an absent key, while null is refused by
// optionalText.
std::string timeZoneOf(const Json& object, const std::string& fallback) {
  const auto zone = optionalText(object, "time_zone", 64);
  if (!zone) {
    return fallback;
  }
  if (zone->empty() || isBlank(*zone)) {
    invalidField("time_zone");
  }
  return *zone;
}

}  // namespace

namespace detail {

std::string randomText(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  randombytes_buf(random.data(), random.size());
  // The encoded length includes room for the closing NUL, which the resize below cuts off. 32
  // random bytes give 43 characters.
  std::string text(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                   '\0');
  sodium_bin2base64(text.data(), text.size(), random.data(), random.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(text.find('\0'));
  return text;
}

std::string newUuid() {
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Sets the version 4 and variant bits of a random UUID and leaves the other bits random: 0xB7 in
  // byte 6 becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  // 32 hex digits, four hyphens and the closing NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Tokens are kept only as a keyed-free BLAKE2b hash: a leaked table gives
// no usable token, and a 256-bit random token needs no slow hash.
std::string tokenHash(const std::string& token) {
  // The same token gives the same hash each time, which is what lets storage find a token by its
  // hash.
  std::array<unsigned char, 32> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                     0);
  // sodium_bin2hex writes a closing NUL, so the buffer has 65 bytes for 64 digits, and pop_back
  // drops the last one.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

}  // namespace detail

namespace {

// The hash of the request's bearer token; 401 without one.
std::string bearerTokenHash(const Request& request) {
  // The scheme is compared with its letter case and one space. Only the form of the header is
  // judged here; whether the token exists is found when its hash is looked up.
  const std::string_view scheme = "Bearer ";
  if (!request.authorization.starts_with(scheme)) {
    refuse(401, kSignInAgain);
  }
  return tokenHash(request.authorization.substr(scheme.size()));
}

std::string computeHash(const std::string& password) {
  // The result carries its random salt and cost settings, so verifyHash needs nothing else.
  // Hashing the same password twice gives two different texts, which lets login and changePassword
  // notice any password change by comparing the stored hashes.
  std::array<char, crypto_pwhash_STRBYTES> hash{};
  if (crypto_pwhash_str(hash.data(), password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::runtime_error("password hashing ran out of memory");
  }
  return hash.data();
}

bool verifyHash(const std::string& hash, const std::string& password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// Counts UTF-16 units as the other text limits do. The bounds are repeated in the text of
// kPasswordLength.
void checkPasswordLength(const std::string& password) {
  const std::size_t units = utf16Units(password);
  if (units < 12 || units > 256) {
    refuse(422, kPasswordLength);
  }
}

// Replies are built from here and not from the whole row, which keeps the password hash out of
// them.
Json userJson(const UserRow& user) {
  return Json{{"id", user.id},
              {"email", user.email},
              {"display_name", user.displayName},
              {"time_zone", user.timeZone}};
}

// A plain shape test: one @ with something on both sides, at most 254 bytes, no spaces or control
// characters. "a@b" passes. The cast to unsigned char keeps bytes above 0x7F from comparing as
// negative and being refused.
bool isEmail(const std::string& email) {
  const auto at = email.find('@');
  return email.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < email.size() &&
         email.find('@', at + 1) == std::string::npos &&
         std::none_of(email.begin(), email.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

// Records in the form the app reads, keys in its order.
Json newTask(const std::string& id, const Json& args, const std::string& time) {
  // Refuses bad arguments by throwing, so it can be called before anything is stored. Revision 0
  // is a placeholder that apply overwrites with 1.
  return Json{{"id", id},
              {"title", requiredTitle(args, "title")},
              {"notes", optionalText(args, "notes", kMaxNotesUnits).value_or("")},
              {"status", "open"},
              {"due_at", optionalInstant(args, "due_at").value_or(nullptr)},
              {"due_date", optionalDay(args, "due_date").value_or(nullptr)},
              {"time_zone", timeZoneOf(args, "Asia/Aden")},
              {"revision", 0},
              {"deleted", false},
              {"created_at", time},
              {"updated_at", time},
              {"subtasks", Json::array()}};
}

Json newReminder(const std::string& id, const Json& args) {
  const auto fireAt = optionalInstant(args, "fire_at");
  // A reminder without a time is meaningless, so unlike a task's due_at the field may be neither
  // absent nor null.
  if (!fireAt || fireAt->is_null()) {
    invalidField("fire_at");
  }
  return Json{{"id", id},
              {"title", requiredTitle(args, "title")},
              {"task_id", optionalNullableId(args, "task_id").value_or(nullptr)},
              {"fire_at", *fireAt},
              {"enabled", optionalFlag(args, "enabled").value_or(true)},
              {"revision", 0},
              {"time_zone", timeZoneOf(args, "Asia/Aden")},
              {"delivery_state", "pending"},
              {"device_id", optionalNullableId(args, "device_id").value_or(nullptr)},
              {"deleted", false},
              {"pending_action", nullptr},
              {"occurrence_id", nullptr},
              {"action_expires_at", nullptr},
              {"snoozed_until", nullptr},
              {"pending_command_id", nullptr},
              {"action_base_revision", nullptr}};
}

// A changed reminder rings anew: what devices knew of the old one is gone.
void resetDelivery(Json& reminder) {
  reminder["delivery_state"] = "pending";
  for (const char* key : {"pending_action", "occurrence_id", "action_expires_at", "snoozed_until",
                          "pending_command_id", "action_base_revision"}) {
    reminder[key] = nullptr;
  }
}

void upsertStep(Json& task, const Json& args) {
  // All arguments are read before the task is touched, so a refused one leaves the steps as they
  // were.
  const std::string stepId = requiredId(args, "subtask_id");
  const std::string title = requiredTitle(args, "title");
  const auto completed = optionalFlag(args, "completed");
  const auto position = optionalInteger(args, "position");
  if (position && *position < 0) {
    invalidField("position");
  }
  // The index creates the key when the record lacks it, and the test below turns anything but a
  // list into an empty one.
  Json& steps = task["subtasks"];
  if (!steps.is_array()) {
    steps = Json::array();
  }
  auto existing = std::find_if(steps.begin(), steps.end(), [&](const Json& step) {
    return step.is_object() && step.value("id", "") == stepId;
  });
  if (existing == steps.end()) {
    // The limit applies to added steps, so a task that already has 200 can still have each of them
    // edited.
    if (steps.size() >= kMaxSteps) {
      refuse(422, kTooManySteps);
    }
    // The default position is the list's size before the step is added: with three steps present
    // the new one gets 3.
    steps.push_back(Json{{"id", stepId},
                         {"title", title},
                         {"completed", completed.value_or(false)},
                         {"position", position.value_or(static_cast<std::int64_t>(steps.size()))},
                         {"revision", 1}});
  } else {
    Json& step = *existing;
    step["title"] = title;
    // An edit that leaves out completed or position keeps the stored value, whereas a new step
    // takes the defaults above.
    if (completed) {
      step["completed"] = *completed;
    }
    if (position) {
      step["position"] = *position;
    }
    // A step counts its own edits, apart from the task's revision, which apply raises.
    step["revision"] = step.value("revision", std::int64_t{0}) + 1;
  }
  // Stability keeps steps with equal positions in their present order, so a new step given an
  // occupied position lands after the steps already there.
  std::stable_sort(steps.begin(), steps.end(), [](const Json& a, const Json& b) {
    return a.value("position", std::int64_t{0}) < b.value("position", std::int64_t{0});
  });
}

// creates decides where readCommand finds the entity id and whether apply expects the record to be
// absent or present. entityType is also the key under which the answer carries the record.
struct Operation {
  const char* name;
  const char* entityType;
  bool creates;
};

// A new operation that does not create needs a branch in applyChange as well. Without one the
// command would still be acknowledged and raise the revision with nothing else changed.
constexpr std::array<Operation, 9> kOperations{{
    {"create_task", "task", true},
    {"update_task", "task", false},
    {"complete_task", "task", false},
    {"reopen_task", "task", false},
    {"delete_task", "task", false},
    {"upsert_subtask", "task", false},
    {"create_reminder", "reminder", true},
    {"update_reminder", "reminder", false},
    {"cancel_reminder", "reminder", false},
}};

// Applies an operation to an existing record; the caller sets revision.
void applyChange(const std::string& operation, Json& payload, const Json& args,
                 const std::string& time) {
  // The title has to be sent with every update, while notes, dates and zone keep their stored
  // values when absent.
  if (operation == "update_task") {
    payload["title"] = requiredTitle(args, "title");
    if (auto notes = optionalText(args, "notes", kMaxNotesUnits)) {
      payload["notes"] = *notes;
    }
    if (auto dueAt = optionalInstant(args, "due_at")) {
      payload["due_at"] = *dueAt;
    }
    if (auto dueDate = optionalDay(args, "due_date")) {
      payload["due_date"] = *dueDate;
    }
    payload["time_zone"] = timeZoneOf(args, payload.value("time_zone", "Asia/Aden"));
  } else if (operation == "complete_task") {
    // The value is not used. The call is there to refuse a flag of the wrong kind.
    optionalFlag(args, "confirm_open_subtasks");
    payload["status"] = "completed";
  } else if (operation == "reopen_task") {
    payload["status"] = "open";
  } else if (operation == "delete_task") {
    // The record stays stored with this mark, and apply copies the mark to the row and to the
    // change, so other devices learn of the deletion through the feed.
    payload["deleted"] = true;
  } else if (operation == "upsert_subtask") {
    upsertStep(payload, args);
  } else if (operation == "update_reminder") {
    payload["title"] = requiredTitle(args, "title");
    const auto fireAt = optionalInstant(args, "fire_at");
    if (!fireAt || fireAt->is_null()) {
      invalidField("fire_at");
    }
    payload["fire_at"] = *fireAt;
    // An update without the flag turns the reminder on, even one that was cancelled before.
    payload["enabled"] = optionalFlag(args, "enabled").value_or(true);
    payload["time_zone"] = timeZoneOf(args, payload.value("time_zone", "Asia/Aden"));
    resetDelivery(payload);
  } else if (operation == "cancel_reminder") {
    payload["enabled"] = false;
    resetDelivery(payload);
  }
  // Tasks have this key and reminders do not, so the test keeps reminders from gaining it.
  if (payload.contains("updated_at")) {
    payload["updated_at"] = time;
  }
}

// The text fields of a recording form; other parts are ignored.
constexpr std::array<std::string_view, 5> kFormFields{"request_id", "time_zone", "captured_at",
                                                      "consent", "text"};

// receipt copies the state into the reminder's delivery_state, so a name added here becomes a
// value that apps read there, beside "pending".
constexpr std::array<const char*, 7> kReceiptStates{
    "scheduled_local", "cancelled", "needs_permission", "failed", "fired", "dismissed", "snoozed"};

Json integrationJson(const IntegrationRow& row) {
  return Json{{"id", row.id},
              {"client_name", row.clientName},
              {"status", row.status},
              {"created_at", row.createdAt}};
}

}  // namespace

SyncService::SyncService(Storage& storage, ServiceOptions options)
    : storage_(storage),
      options_(std::move(options)),
      limiter_(options_.clock),
      hashing_(std::make_unique<std::counting_semaphore<>>(
          std::max<std::ptrdiff_t>(1, options_.parallelPasswordHashes))) {
  // libsodium has to be initialised before the random text and the hash below. A return of 1 means
  // it already was, so only negative values are failures.
  if (sodium_init() < 0) {
    throw std::runtime_error("libsodium failed to initialise");
  }
  // Made by the same function as real hashes, so checking against it costs what checking a real
  // account costs.
  dummyHash_ = computeHash(randomText(16));
}

// Argon2 takes 64 MiB a hash: a burst of sign-ins waits its turn instead of
// taking memory for all at once. Never called with a storage lock held.
std::string SyncService::hashPassword(const std::string& password) {
  // The slot is given back on both ways out. One lost to an exception would stay lost, and enough
  // of them would block every later sign-in.
  hashing_->acquire();
  try {
    std::string hash = computeHash(password);
    hashing_->release();
    return hash;
  } catch (...) {
    hashing_->release();
    throw;
  }
}

bool SyncService::passwordMatches(const std::string& hash, const std::string& password) {
  // No catch is needed here, since verifyHash only calls a C function that reports failure by its
  // result.
  hashing_->acquire();
  const bool matches = verifyHash(hash, password);
  hashing_->release();
  return matches;
}

void SyncService::countAttempt(const std::vector<std::pair<std::string, SignInLimits>>& keys) {
  // Email and address keys go to the limiter in one call. The returned wait is zero when the
  // attempt may go ahead, and otherwise goes into Retry-After, which HTTP reads as seconds.
  const auto wait = limiter_.attempt(keys);
  if (wait.count() > 0) {
    // Thrown directly because refuse has no parameter for headers.
    throw Refusal{429, kTooManyAttempts, nullptr, {{"Retry-After", std::to_string(wait.count())}}};
  }
}

Reply SyncService::handle(const Request& request) {
  try {
    return route(request);
  } catch (const Refusal& refusal) {
    Reply reply{refusal.status, Json{{"message", refusal.message}}, refusal.headers};
    // The default for refusals without a stored record is not an object, so the key is left out of
    // their replies.
    if (refusal.current.is_object()) {
      reply.body["current"] = refusal.current;
    }
    return reply;
  } catch (const std::exception&) {
    // The exception's own text is dropped, so details of storage or libraries do not reach the
    // client.
    return Reply{500, Json{{"message", kInternalError}}};
  }
}

Reply SyncService::route(const Request& request) {
  const std::string& path = request.path;
  const bool post = request.method == "POST";
  const bool get = request.method == "GET";
  struct Route {
    const char* path;
    bool isPost;
    Reply (SyncService::*handler)(const Request&);
  };
  // The flag names the one method a path accepts. A known path with another method gets 405, while
  // an unknown path falls through to 404. A path added here belongs in routeOf too, or it is
  // reported as "other".
  static const std::array<Route, 12> routes{{
      {"/health", false, &SyncService::health},
      {"/v1/auth/register", true, &SyncService::registerAccount},
      {"/v1/auth/login", true, &SyncService::login},
      {"/v1/auth/change-password", true, &SyncService::changePassword},
      {"/v1/auth/sign-out", true, &SyncService::signOut},
      {"/v1/devices/register", true, &SyncService::registerDevice},
      {"/v1/commands", true, &SyncService::command},
      {"/v1/sync", false, &SyncService::feed},
      {"/v1/device-receipts", true, &SyncService::receipt},
      {"/v1/me/ai-entitlement", false, &SyncService::entitlement},
      {"/v1/integrations", false, &SyncService::listIntegrations},
      {"/v1/ai/voice-drafts", true, &SyncService::voiceDraft},
  }};
  // These two are handed on whatever the method is, so their handlers decide about methods
  // themselves.
  if (path == "/connect") {
    return connectPage(request);
  }
  if (path == "/mcp") {
    return mcp(request);
  }
  for (const Route& route : routes) {
    if (path == route.path) {
      if ((route.isPost && !post) || (!route.isPost && !get)) {
        refuse(405, kWrongMethod);
      }
      return (this->*route.handler)(request);
    }
  }
  const std::string prefix = "/v1/integrations/";
  const std::string suffix = "/revoke";
  // The length test keeps the id from being empty and the subtraction below from wrapping.
  // "/v1/integrations/revoke" has 23 characters and matches both prefix and suffix by sharing a
  // slash, but together they need 24.
  if (path.size() > prefix.size() + suffix.size() && path.starts_with(prefix) &&
      path.ends_with(suffix)) {
    if (!post) {
      refuse(405, kWrongMethod);
    }
    return revokeIntegration(
        request, path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
  }
  refuse(404, kUnknownRoute);
}

// Maps a path to one of a fixed set of names. Ids and unknown paths are folded together, so the
// number of different results does not grow with what clients send.
std::string SyncService::routeOf(const std::string& path) {
  for (const char* known :
       {"/health", "/v1/auth/register", "/v1/auth/login", "/v1/auth/change-password",
        "/v1/auth/sign-out", "/v1/devices/register", "/v1/commands", "/v1/sync",
        "/v1/device-receipts", "/v1/me/ai-entitlement", "/v1/integrations", "/v1/ai/voice-drafts",
        "/connect", "/mcp"}) {
    if (path == known) {
      return known;
    }
  }
  if (path.starts_with("/v1/integrations/") && path.ends_with("/revoke")) {
    return "/v1/integrations/{id}/revoke";
  }
  return "other";
}

// Sorts requests by the kind of work they cause: running an interpreter, hashing a password, or
// neither. Opening /connect with GET hashes nothing by this rule and stays in Quick, while its
// POST counts as Password.
SyncService::Lane SyncService::laneOf(const std::string& method, const std::string& path) {
  if (path == "/v1/ai/voice-drafts") {
    return Lane::Voice;
  }
  if (path == "/v1/auth/register" || path == "/v1/auth/login" ||
      path == "/v1/auth/change-password" || (path == "/connect" && method == "POST")) {
    return Lane::Password;
  }
  return Lane::Quick;
}

Reply SyncService::health(const Request&) {
  // The result of the lookup is ignored; what counts is whether it throws. Catching that here
  // gives 503 with a status field, where handle would answer 500.
  try {
    // A read that reaches the database: an empty transaction may not.
    storage_.transaction([&] { storage_.userOfToken("", 0); });
  } catch (const std::exception&) {
    return Reply{503, Json{{"status", "unavailable"}, {"message", kUnavailable}}};
  }
  return Reply{200, Json{{"status", "ok"}}};
}

Json SyncService::readBody(const Request& request) const {
  // The cheap tests come first: size, then nesting measured on the raw text, and then the parser,
  // which builds the document in memory.
  if (request.body.size() > options_.maxJsonBytes) {
    refuse(413, kBodyTooLarge);
  }
  if (jsonDepth(request.body) > kMaxJsonDepth) {
    refuse(400, kTooDeep);
  }
  // The last argument turns parser exceptions off, so bad text comes back as a discarded value and
  // is answered with 400. Valid JSON of another shape, such as a list, gets 422.
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded()) {
    refuse(400, kUnreadableRequest);
  }
  if (!body.is_object()) {
    refuse(422, kNotAnObject);
  }
  return body;
}

// Looks the token up with a plain read and opens a transaction only when the last recorded use is
// old enough, so a busy device does not cause a write on every request.
std::string SyncService::authenticate(const Request& request) {
  const std::string hash = bearerTokenHash(request);
  const TokenUse use = tokenUse();
  std::optional<TokenOwner> owner;
  storage_.read([&] { owner = storage_.userOfToken(hash, use.idleBefore); });
  if (!owner) {
    refuse(401, kSignInAgain);
  }
  if (use.due(owner->lastUsed)) {
    storage_.transaction([&] { storage_.recordTokenUse(hash, use.now); });
  }
  return owner->userId;
}

TokenUse SyncService::tokenUse() const {
  using namespace std::chrono;
  // Whole seconds since the epoch. With a limit of 80 seconds and now at 1000 the idle mark is
  // 921, so a token last used at 920, exactly 80 seconds ago, is too old.
  const std::int64_t now = floor<seconds>(options_.wallClock().time_since_epoch()).count();
  const std::int64_t limit = std::max<std::int64_t>(1, options_.tokenIdleLimit.count());
  // Uses are recorded at most once a day, or once in an eighth of a short limit: 10 seconds for a
  // limit of 80. The eighth keeps the recorded time from lagging so far behind that a token in use
  // looks idle.
  const std::int64_t period =
      std::min<std::int64_t>(duration_cast<seconds>(days(1)).count(), limit / 8);
  // Idle for the whole limit is too long.
  return TokenUse{now, now - limit + 1, now - period};
}

template <class Check>
void SyncService::checkedBeforeToken(const Request& request, Check check) {
  try {
    check();
  } catch (const Refusal&) {
    // A bad token takes precedence over a bad body: if this throws, its 401 replaces the refusal
    // being handled. When the check passes, the token is left to the storage call that follows,
    // which saves a separate lookup.
    authenticate(request);
    throw;
  }
}

// To be called inside a transaction, as registerAccount, login and changePassword do, so that the
// token is added together with what entitles the user to it. The plain token exists only in the
// return value; storage gets its hash.
std::string SyncService::issueToken(const std::string& userId) {
  const std::string token = randomText(32);
  const TokenUse use = tokenUse();
  storage_.addToken(tokenHash(token), userId, use.now);
  // Idle tokens are refused wherever they are looked up; removing them
  // here, a few at a time, keeps the table from growing with them.
  storage_.removeIdleTokens(use.idleBefore, kIdleTokensRemoved);
  return token;
}

Reply SyncService::registerAccount(const Request& request) {
  const Json body = readBody(request);
  // The length limit applies to the text as sent, before the spaces around it are cut.
  const std::string email = trim(requiredText(body, "email", 254));
  if (!isEmail(email)) {
    refuse(422, kInvalidEmail);
  }
  // The wide limit here lets checkPasswordLength give its own message: 300 units pass this line
  // and are refused there with the allowed range, while 1100 are refused here as an invalid field.
  const std::string password = requiredText(body, "password", 1024);
  checkPasswordLength(password);
  // Every registration counts, so addresses cannot be probed or accounts
  // made in bulk.
  std::vector<std::pair<std::string, SignInLimits>> keys{
      {"register-email:" + lowerAscii(email), options_.perEmail}};
  if (!request.remoteAddress.empty()) {
    keys.emplace_back("register-address:" + request.remoteAddress, options_.perAddress);
  }
  countAttempt(keys);
  // The braces evaluate from left to right, so a bad display name or zone is refused before the
  // costly hash is computed. The hash is made before the transaction because hashing must not hold
  // a storage lock.
  UserRow user{newUuid(), email, trim(optionalText(body, "display_name").value_or("")),
               timeZoneOf(body, "Asia/Aden"), hashPassword(password)};
  std::string token;
  storage_.transaction([&] {
    // Whether the address is free is decided by the insert itself, inside the transaction, so
    // there is no gap between a check and the write.
    if (!storage_.createUser(user)) {
      refuse(409, kEmailTaken);
    }
    token = issueToken(user.id);
  });
  return Reply{200, Json{{"user", userJson(user)}, {"access_token", token}}};
}

std::optional<UserRow> SyncService::checkCredentials(const std::string& email,
                                                     const std::string& password,
                                                     const std::string& remoteAddress) {
  // Attempts count per account and per client address; while either
  // waits, even the right password is refused. The account is the one the
  // database matches, so every spelling that reaches it shares its count;
  // an address that reaches none counts as typed (letter case aside).
  std::optional<UserRow> user;
  storage_.read([&] { user = storage_.userByEmail(email); });
  // The two prefixes keep account ids and typed addresses from sharing a counter.
  const std::string accountKey =
      user ? "sign-in-account:" + user->id : "sign-in-email:" + lowerAscii(email);
  std::vector<std::pair<std::string, SignInLimits>> keys{{accountKey, options_.perEmail}};
  const std::string addressKey = "sign-in-address:" + remoteAddress;
  // Without a known client address the account key alone is counted, so such requests do not all
  // share one empty address.
  if (!remoteAddress.empty()) {
    keys.emplace_back(addressKey, options_.perAddress);
  }
  countAttempt(keys);
  // An unknown address costs the same hash check as a wrong password.
  const bool matches = passwordMatches(user ? user->passwordHash : dummyHash_, password);
  // Both cases give the same status and message, so the reply does not tell whether the account
  // exists.
  if (!user || !matches) {
    limiter_.restart(keys);
    refuse(401, kWrongCredentials);
  }
  // Only failures count: the account starts afresh, and the client's
  // address is charged nothing for this one.
  limiter_.forget(accountKey);
  if (!remoteAddress.empty()) {
    limiter_.uncount(addressKey);
  }
  return user;
}

Reply SyncService::login(const Request& request) {
  const Json body = readBody(request);
  const std::string email = trim(requiredText(body, "email", 254));
  const std::string password = requiredText(body, "password", 1024);
  // Returns a user or throws, so the dereferences below need no test.
  const std::optional<UserRow> user = checkCredentials(email, password, request.remoteAddress);
  std::string token;
  storage_.transaction([&] {
    // The password may have changed while the hash was checked: a token
    // comes only from the password that is still current.
    storage_.lockAccount(user->id);
    const auto again = storage_.userById(user->id);
    if (!again || again->passwordHash != user->passwordHash) {
      refuse(401, kWrongCredentials);
    }
    token = issueToken(user->id);
  });
  return Reply{200, Json{{"user", userJson(*user)}, {"access_token", token}}};
}

Reply SyncService::changePassword(const Request& request) {
  const std::string userId = authenticate(request);
  const Json body = readBody(request);
  const std::string current = requiredText(body, "current_password", 1024);
  const std::string replacement = requiredText(body, "new_password", 1024);
  // Checked before any hash is computed, so a replacement of the wrong length costs nothing.
  checkPasswordLength(replacement);
  std::optional<UserRow> user;
  storage_.read([&] { user = storage_.userById(userId); });
  // The account may have gone since its token was looked up, as these are separate reads.
  if (!user) {
    refuse(401, kSignInAgain);
  }
  if (!passwordMatches(user->passwordHash, current)) {
    refuse(403, kWrongCurrentPassword);
  }
  // Computed before the account is locked, since it can wait for a hashing slot and takes long
  // itself.
  const std::string hash = hashPassword(replacement);
  std::string token;
  storage_.transaction([&] {
    // The hash may have changed while this request hashed: only the
    // password the user just proved may be replaced.
    storage_.lockAccount(userId);
    const auto again = storage_.userById(userId);
    if (!again || again->passwordHash != user->passwordHash) {
      refuse(409, kWrongCurrentPassword);
    }
    storage_.setPasswordHash(userId, hash);
    // All tokens of the user go before the new one is issued; the other order would remove the new
    // one too. Other devices are signed out, and this client continues with the token in the
    // reply.
    storage_.removeTokensOf(userId);
    token = issueToken(userId);
  });
  return Reply{200, Json{{"access_token", token}}};
}

Reply SyncService::signOut(const Request& request) {
  const std::string hash = bearerTokenHash(request);
  const TokenUse use = tokenUse();
  std::optional<std::int64_t> lastUsed;
  // The refusal is raised after the transaction and not in its callback, so that an expired
  // token's removal is not interrupted by an exception.
  storage_.transaction([&] { lastUsed = storage_.removeToken(hash); });
  // A token idle too long is removed as well, and answered as an unknown one.
  if (!lastUsed || *lastUsed < use.idleBefore) {
    refuse(401, kSignInAgain);
  }
  return Reply{200, Json{{"status", "signed_out"}}};
}

Reply SyncService::registerDevice(const Request& request) {
  const std::string userId = authenticate(request);
  const Json body = readBody(request);
  // Built from the known keys, so others in the body are dropped and do not reach storage or the
  // reply.
  Json device{{"id", requiredId(body, "id")},
              {"name", optionalText(body, "name").value_or("")},
              {"platform", optionalText(body, "platform", 64).value_or("")},
              {"capabilities", Json::array()}};
  if (const Json* capabilities = field(body, "capabilities")) {
    // At most 64 names of at most 64 bytes each, which bounds what one device record can hold.
    if (!capabilities->is_array() || capabilities->size() > 64 ||
        !std::all_of(capabilities->begin(), capabilities->end(), [](const Json& item) {
          return item.is_string() && item.get_ref<const std::string&>().size() <= 64;
        })) {
      invalidField("capabilities");
    }
    device["capabilities"] = *capabilities;
  }
  storage_.transaction([&] { storage_.putDevice(userId, device["id"], device); });
  return Reply{200, Json{{"device", device}}};
}

// A command as its envelope gives it.
struct SyncService::Command {
  std::string id;
  std::string operationName;
  // Points into kOperations, which lives as long as the program, so copying or moving a command
  // keeps it valid.
  const Operation* operation = nullptr;
  Json args = Json::object();
  std::string entityId;
  // Stays 0 for operations that create, and apply does not look at it for them.
  std::int64_t baseRevision = 0;
};

SyncService::Command SyncService::readCommand(const Json& envelope) {
  Command command;
  // The version is judged before the other fields, so a command of another version gets its own
  // message and not a complaint about a field it may lay out differently.
  const auto version = optionalInteger(envelope, "schema_version");
  if (!version) {
    invalidField("schema_version");
  }
  if (*version != 1) {
    refuse(422, kUnsupportedVersion);
  }
  command.id = requiredId(envelope, "command_id");
  command.operationName = requiredText(envelope, "operation", 64);
  const auto found = std::find_if(kOperations.begin(), kOperations.end(), [&](const Operation& op) {
    return command.operationName == op.name;
  });
  if (found == kOperations.end()) {
    refuse(422, kUnknownOperation);
  }
  command.operation = &*found;
  if (const Json* given = field(envelope, "args")) {
    if (!given->is_object()) {
      invalidField("args");
    }
    command.args = *given;
  }
  // Absent means "execute", and any other value is refused so that nobody takes a real change for
  // a trial run.
  if (const auto mode = optionalText(envelope, "execution_mode", 64); mode && *mode != "execute") {
    invalidField("execution_mode");
  }
  const Json* target = field(envelope, "target");
  // A target of the wrong kind is refused even for operations that create, which otherwise do not
  // need one.
  if (target != nullptr && !target->is_object()) {
    invalidField("target");
  }
  // A new record takes its id from the arguments, chosen by the sender, while a change names its
  // record in target together with the revision it was made against.
  if (command.operation->creates) {
    command.entityId = requiredId(command.args, "id");
  } else {
    if (target == nullptr) {
      invalidField("target");
    }
    command.entityId = requiredId(*target, "entity_id");
    const auto base = optionalInteger(*target, "base_revision");
    if (!base || *base < 0) {
      invalidField("base_revision");
    }
    command.baseRevision = *base;
  }
  return command;
}

Reply SyncService::command(const Request& request) {
  // The token is only hashed here; its owner is looked up in apply together with the command's
  // reads. With the connection hash left empty, openCommand and apply take the device token path.
  const Issuer issuer{bearerTokenHash(request), {}, {}};
  Command command;
  checkedBeforeToken(request, [&] { command = readCommand(readBody(request)); });
  return Reply{200, apply(issuer, command)};
}

// Entry for callers that hold an issuer and an envelope already. Refusals leave it as exceptions,
// so the caller has to catch them or run under handle.
Json SyncService::execute(const Issuer& issuer, const Json& envelope) {
  return apply(issuer, readCommand(envelope));
}

std::optional<CommandState> SyncService::openCommand(const Issuer& issuer, const Command& command,
                                                     const TokenUse& use) {
  const std::string type = command.operation->entityType;
  // Must run inside a transaction, because what it reads decides what the caller writes. For a
  // device token one storage call does the whole work; a connection needs the steps below. An
  // empty result means the issuer may not act, and apply turns it into 401.
  if (issuer.connectionTokenHash.empty()) {
    return storage_.openCommand(issuer.deviceTokenHash, use, command.id, type, command.entityId);
  }
  // The connection is checked again once its account is locked: a command
  // that comes after its revocation finds it revoked.
  storage_.lockAccount(issuer.userId);
  const auto held = useConnectionToken(issuer.connectionTokenHash);
  // The connection must still belong to the account that was just locked, or the reads below would
  // go to an account the connection does not speak for.
  if (!held || held->userId != issuer.userId) {
    return std::nullopt;
  }
  return CommandState{issuer.userId, storage_.acknowledgement(issuer.userId, command.id),
                      storage_.entity(issuer.userId, type, command.entityId)};
}

// Carries a command out at most once per command id. An earlier acknowledgement is looked at
// before the record, then come the checks on the record, then the write with its change and
// acknowledgement. Creations with good arguments take a shorter path in the first half; everything
// else goes through the second.
Json SyncService::apply(const Issuer& issuer, const Command& command) {
  const std::string& commandId = command.id;
  const std::string& operationName = command.operationName;
  const Operation* operation = command.operation;
  const Json& args = command.args;
  const std::string& entityId = command.entityId;
  const std::int64_t baseRevision = command.baseRevision;
  const std::string type = operation->entityType;
  const std::string time = now();
  const TokenUse use = tokenUse();

  // A new entity's record needs nothing stored: it is made before the
  // transaction, whose reads and writes can then go to storage together.
  // Refused arguments wait for the path below, which answers a replay
  // first, as it always has.
  std::optional<Json> created;
  if (operation->creates) {
    try {
      created = type == "task" ? newTask(entityId, args, time) : newReminder(entityId, args);
    } catch (const Refusal&) {
      // The refusal is put aside, not lost: the second half builds the record again and refuses
      // there, unless the command turns out to be a replay.
      created.reset();
    }
  }
  if (created) {
    Json& payload = *created;
    payload["revision"] = 1;
    const bool deleted = payload.value("deleted", false);
    // The payload goes in as finished text, because feed later copies it into its page without
    // parsing it.
    const ChangeRow change{0, type, entityId, 1, deleted, payload.dump()};
    // Serves both as the reply and as the acknowledgement a replay gets back, so the two agree
    // except for status.
    Json applied{{"command_id", commandId},
                 {"entity_id", entityId},
                 {"revision", 1},
                 {"status", "applied"},
                 {type, payload}};
    // Filled inside the transaction and judged after it, so the refusals below are not thrown out
    // of the callback.
    CreateOutcome outcome;
    storage_.transaction([&] {
      const EntityRow row{1, deleted, payload};
      if (issuer.connectionTokenHash.empty()) {
        storage_.createOnce(issuer.deviceTokenHash, use, commandId, row, change, applied, outcome);
        return;
      }
      outcome.state = openCommand(issuer, command, use);
      // Nothing is written when the command was seen before or the id is taken; the state then
      // tells the code below which of the two it was.
      outcome.applied = outcome.state && !outcome.state->acknowledgement && !outcome.state->entity;
      if (outcome.applied) {
        storage_.applyCommand(outcome.state->userId, row, change, commandId, applied);
      }
    });
    if (!outcome.state) {
      refuse(401, kSignInAgain);
    }
    // A connection has no device token to record a use for, hence the first test.
    if (issuer.connectionTokenHash.empty() && use.due(outcome.state->tokenLastUsed)) {
      // Once per recording period and token: a second trip.
      storage_.transaction([&] { storage_.recordTokenUse(issuer.deviceTokenHash, use.now); });
    }
    // Must come before the entity test: a retried creation finds the record it made itself the
    // first time, and would get 409 instead of its acknowledgement.
    if (outcome.state->acknowledgement) {
      Json& earlier = *outcome.state->acknowledgement;
      earlier["status"] = "duplicate";
      return std::move(earlier);
    }
    if (outcome.state->entity) {
      refuse(409, kEntityExists, outcome.state->entity->payload);
    }
    return applied;
  }

  // Reached by changes to existing records and by creations whose arguments were refused above.
  Json answer;
  storage_.transaction([&] {
    // The token is checked, and its account locked, with the reads the
    // command needs.
    auto state = openCommand(issuer, command, use);
    if (!state) {
      refuse(401, kSignInAgain);
    }
    const std::string& userId = state->userId;
    if (state->acknowledgement) {
      Json& earlier = *state->acknowledgement;
      earlier["status"] = "duplicate";
      answer = std::move(earlier);
      return;
    }
    const std::optional<EntityRow>& stored = state->entity;
    EntityRow row;
    if (operation->creates) {
      if (stored) {
        refuse(409, kEntityExists, stored->payload);
      }
      row.payload = type == "task" ? newTask(entityId, args, time) : newReminder(entityId, args);
      row.revision = 1;
    } else {
      if (!stored) {
        refuse(404, kMissingEntity);
      }
      // Answered as missing, but with the stored record attached, so the app can see that it was
      // deleted.
      if (stored->deleted) {
        refuse(404, kMissingEntity, stored->payload);
      }
      // Keeps one device from overwriting what another changed. With revision 4 stored, a command
      // based on 4 makes it 5; a second one based on 4 then gets 409 and the record at revision 5.
      if (stored->revision != baseRevision) {
        refuse(409, kStaleRevision, stored->payload);
      }
      // The change is applied to a copy, so a refusal halfway through applyChange leaves the
      // stored record untouched.
      row.payload = stored->payload;
      applyChange(operationName, row.payload, args, time);
      row.revision = stored->revision + 1;
    }
    // The revision stands both in the row and inside the record the app reads, and it is set last
    // so that they match. deleted is read back from the record for the same reason.
    row.payload["revision"] = row.revision;
    row.deleted = row.payload.value("deleted", false);
    const ChangeRow change{0, type, entityId, row.revision, row.deleted, row.payload.dump()};
    answer = Json{{"command_id", commandId},
                  {"entity_id", entityId},
                  {"revision", row.revision},
                  {"status", "applied"},
                  {type, row.payload}};
    // Record, change and acknowledgement are handed over together, so that a retry meets the
    // acknowledgement of the change it repeats.
    storage_.applyCommand(userId, row, change, commandId, answer);
  });
  return answer;
}

Reply SyncService::feed(const Request& request) {
  const std::string hash = bearerTokenHash(request);
  std::int64_t cursor = 0;
  checkedBeforeToken(request, [&] {
    if (const auto found = request.query.find("cursor"); found != request.query.end()) {
      const std::string& text = found->second;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), cursor);
      // The whole text has to be a number: "12x" stops before its end and is refused, as are empty
      // text, overflow and negative values. An absent cursor starts from 0.
      if (text.empty() || error != std::errc() || end != text.data() + text.size() || cursor < 0) {
        refuse(400, kInvalidCursor);
      }
    }
  });
  // Token check and page are one storage call. With 101 rows returned, 100 are sent and has_more
  // is true; with exactly 100 it is false.
  auto page = storage_.feedOfToken(hash, tokenUse(), cursor, kPageSize + 1);
  if (!page) {
    refuse(401, kSignInAgain);
  }
  std::vector<ChangeRow>& changes = page->changes;
  const bool hasMore = changes.size() > kPageSize;
  if (hasMore) {
    changes.resize(kPageSize);
  }
  // Written out by hand so that each record goes in as the text it was
  // stored as; the keys in the order the app reads them.
  std::string text = R"({"changes":[)";
  for (const ChangeRow& change : changes) {
    // Comparing addresses finds the first element without a counter, so commas stand between
    // records and not before the first.
    if (&change != &changes.front()) {
      text += ',';
    }
    text += R"({"entity_type":)";
    text += Json(change.entityType).dump();
    text += R"(,"entity_id":)";
    text += Json(change.entityId).dump();
    text += R"(,"payload":)";
    // Copied as it is, so every writer of a change must store complete JSON text; the ones here
    // use dump().
    text += change.payload;
    text += R"(,"revision":)";
    text += std::to_string(change.revision);
    text += change.deleted ? R"(,"deleted":true,"cursor":)" : R"(,"deleted":false,"cursor":)";
    text += std::to_string(change.cursor);
    text += '}';
  }
  // The cursor of the last row sent, taken after the extra row was cut off, so that row opens the
  // next page. An empty page gives the caller's own cursor back and does not send it to the start.
  const std::int64_t next = changes.empty() ? cursor : changes.back().cursor;
  text += R"(],"next_cursor":)";
  text += std::to_string(next);
  text += hasMore ? R"(,"has_more":true})" : R"(,"has_more":false})";
  Reply reply;
  reply.text = std::move(text);
  return reply;
}

Reply SyncService::receipt(const Request& request) {
  const std::string userId = authenticate(request);
  const Json body = readBody(request);
  const std::string reminderId = requiredId(body, "reminder_id");
  const std::string deviceId = requiredId(body, "device_id");
  const auto revision = optionalInteger(body, "revision");
  if (!revision) {
    invalidField("revision");
  }
  const std::string state = requiredText(body, "state", 64);
  // Checked against the list because the state ends up in the reminder that every device reads.
  if (std::find(kReceiptStates.begin(), kReceiptStates.end(), state) == kReceiptStates.end()) {
    invalidField("state");
  }
  // The receipt is kept as the server read it, without keys it does not know.
  Json kept{{"reminder_id", reminderId},
            {"device_id", deviceId},
            {"revision", *revision},
            {"state", state},
            {"timestamp", requiredText(body, "timestamp", 64)}};
  for (const char* key : {"occurrence_id", "error_code", "command_id", "actual_state"}) {
    if (auto text = optionalText(body, key, kMaxIdBytes)) {
      kept[key] = *text;
    }
  }
  // Read before the transaction, so a bad time is refused before the account is locked.
  const auto snoozedUntil = optionalInstant(body, "snoozed_until");
  if (snoozedUntil) {
    kept["snoozed_until"] = *snoozedUntil;
  }

  Json answer;
  storage_.transaction([&] {
    // The lock covers the revision check and the write after it, so a command cannot replace the
    // reminder in between.
    storage_.lockAccount(userId);
    if (!storage_.hasDevice(userId, deviceId)) {
      refuse(422, kUnknownDevice);
    }
    auto stored = storage_.entity(userId, "reminder", reminderId);
    if (!stored) {
      refuse(404, kMissingEntity);
    }
    // A receipt for an older revision speaks of an alarm that has since changed; accepting it
    // would mark the new one as fired or dismissed.
    if (stored->revision != *revision) {
      refuse(409, kStaleReceipt, stored->payload);
    }
    storage_.addReceipt(userId, ReceiptRow{reminderId, deviceId, *revision, state, kept, now()});
    // The delivery state changes without a new revision: a new revision
    // would make every device record a receipt for it again, forever.
    Json payload = stored->payload;
    payload["delivery_state"] = state;
    // With any other state the time is kept in the receipt alone and the reminder is left as it
    // is.
    if (state == "snoozed" && snoozedUntil) {
      payload["snoozed_until"] = *snoozedUntil;
    }
    // A repeated receipt that alters nothing adds no change, so the feed does not grow with it.
    // The receipt itself has been stored by then.
    if (payload != stored->payload) {
      storage_.putEntity(userId, "reminder", reminderId,
                         EntityRow{stored->revision, stored->deleted, payload});
      storage_.appendChange(userId, ChangeRow{0, "reminder", reminderId, stored->revision,
                                              stored->deleted, payload.dump()});
    }
    answer = Json{{"status", "accepted"},
                  {"reminder_id", reminderId},
                  {"revision", stored->revision},
                  {"reminder", payload}};
  });
  return Reply{200, answer};
}

std::int64_t SyncService::voiceRemaining(const std::string& userId) {
  std::int64_t spent = 0;
  storage_.transaction([&] { spent = storage_.voiceSpentMicrousd(userId); });
  // Lowering the allowance can leave more spent than allowed: 100 allowed and 130 spent is
  // reported as 0, not -30.
  return std::max<std::int64_t>(0, options_.voice.allowanceMicrousd - spent);
}

Reply SyncService::entitlement(const Request& request) {
  const std::string userId = authenticate(request);
  const bool program = !options_.voice.interpreter.empty();
  const bool configured = program || options_.voice.builtinText;
  const std::int64_t remaining = configured ? voiceRemaining(userId) : 0;
  // Mirrors the test in voiceDraft. With a program the remainder must cover one request; the
  // built-in reader costs nothing, so it stays enabled with 0 left.
  const bool enabled =
      configured && remaining >= (program ? options_.voice.requestCostMicrousd : 0);
  Json document{
      {"voice_enabled", enabled}, {"configured", configured}, {"remaining_microusd", remaining}};
  if (!enabled) {
    document["message"] = kVoiceOff;
  }
  return Reply{200, document};
}

Reply SyncService::listIntegrations(const Request& request) {
  const std::string userId = authenticate(request);
  Json connections = Json::array();
  storage_.transaction([&] {
    for (const IntegrationRow& row : storage_.integrations(userId)) {
      connections.push_back(integrationJson(row));
    }
  });
  return Reply{200, Json{{"connections", connections}}};
}

Reply SyncService::revokeIntegration(const Request& request, const std::string& id) {
  const std::string userId = authenticate(request);
  Json connection;
  storage_.transaction([&] {
    // An assistant's command checks its connection under this lock too: one
    // checked before the revocation has committed when it is answered, and
    // every later one finds the connection revoked.
    storage_.lockAccount(userId);
    // The search covers the user's own connections, so an id of another account ends in the same
    // 404 as one that does not exist. Rows are copied because the status is changed before writing
    // back.
    for (IntegrationRow row : storage_.integrations(userId)) {
      if (row.id == id) {
        row.status = "revoked";
        storage_.putIntegration(userId, row);
        connection = integrationJson(row);
        return;
      }
    }
    refuse(404, kUnknownIntegration);
  });
  return Reply{200, Json{{"connection", connection}}};
}

Reply SyncService::voiceDraft(const Request& request) {
  const std::string userId = authenticate(request);
  // The text form is a JSON body; the recording form carries the same
  // fields as text parts beside "audio_file".
  Json fields = Json::object();
  // Points into the request's form and is not a copy. Null means typed text, and the rest of the
  // method tells the two kinds apart by it.
  const std::string* recording = nullptr;
  if (request.isForm) {
    for (const FormPart& part : request.form) {
      if (part.name == "audio_file") {
        if (part.content.empty()) {
          invalidField("audio_file");
        }
        if (part.content.size() > options_.maxRecordingBytes) {
          refuse(413, kRecordingTooLarge);
        }
        // If the part is sent twice, the later one is used.
        recording = &part.content;
      } else if (!isUtf8(part.name)) {
        refuse(422, kUnreadableForm);
      } else if (std::find(kFormFields.begin(), kFormFields.end(), part.name) !=
                 kFormFields.end()) {
        // The text must be valid before it becomes a JSON value, since writing out invalid UTF-8
        // as JSON throws and would end in a 500.
        if (part.content.size() > 1024 || !isUtf8(part.content)) {
          invalidField(part.name);
        }
        fields[part.name] = part.content;
      }
    }
    if (recording == nullptr) {
      invalidField("audio_file");
    }
    const auto consent = optionalText(fields, "consent", 8);
    // A form carries the word "true" where the JSON body has a boolean. In both forms an absent
    // consent compares unequal and is refused.
    if (consent != "true") {
      refuse(422, kNoConsent);
    }
  } else {
    fields = readBody(request);
    if (optionalFlag(fields, "consent") != true) {
      refuse(422, kNoConsent);
    }
  }
  // Collects what the interpreter is given, field by field, so consent and unknown keys are not
  // passed on. A text sent beside a recording is left out too.
  Json input{{"request_id", requiredId(fields, "request_id")},
             {"time_zone", timeZoneOf(fields, "Asia/Aden")}};
  const auto capturedAt = optionalInstant(fields, "captured_at");
  input["captured_at"] = capturedAt.value_or(Json(nullptr));
  if (recording == nullptr) {
    const std::string text = requiredText(fields, "text", 10000);
    if (isBlank(text)) {
      invalidField("text");
    }
    input["text"] = text;
  }
  const std::string requestId = input["request_id"];
  // Without a program only typed text can be read, by the server itself.
  const bool program = !options_.voice.interpreter.empty();
  if (!program && !(options_.voice.builtinText && recording == nullptr)) {
    refuse(403, kVoiceOff);
  }
  // Tested before anything is reserved. The same flag is given to the interpreter, for a shutdown
  // that begins while it runs.
  if (shuttingDown_) {
    refuse(503, kUnavailable);
  }

  // One draft of an account runs at a time: a slow program would otherwise
  // let one account hold every worker. A replay is still answered as below.
  const auto pass = interpreting_.tryEnter(userId);
  if (!pass) {
    std::optional<Json> earlier;
    storage_.read([&] { earlier = storage_.voiceDraft(userId, requestId); });
    // Three cases: a finished draft is returned, a null one means this same request is still
    // running, and none at all means another request has the account's turn.
    if (earlier && !earlier->is_null()) {
      return Reply{200, *earlier};
    }
    if (earlier) {
      refuse(409, kDraftInProgress);
    }
    throw Refusal{429, kAnotherDraftRunning, nullptr, {{"Retry-After", "1"}}};
  }

  // A request already answered is answered again without a second charge.
  // Otherwise its cost is reserved before the program runs, so requests
  // running side by side cannot spend more than the allowance together.
  const std::int64_t cost = program ? options_.voice.requestCostMicrousd : 0;
  std::optional<Json> earlier;
  storage_.transaction([&] {
    storage_.lockAccount(userId);
    earlier = storage_.voiceDraft(userId, requestId);
    if (earlier) {
      return;
    }
    // A free draft is read whatever was spent before, as the entitlement says.
    if (cost > 0 && options_.voice.allowanceMicrousd - storage_.voiceSpentMicrousd(userId) < cost) {
      // With 100 allowed and a cost of 40, a request at 60 spent still fits exactly, and one at 61
      // is refused.
      refuse(403, kVoiceOff);
    }
    // The null answer marks the draft as running until it is replaced or removed below. Code that
    // reads drafts has to test for it before sending one out.
    storage_.putVoiceDraft(userId, requestId, cost, nullptr);
  });
  if (earlier) {
    if (earlier->is_null()) {
      refuse(409, kDraftInProgress);
    }
    return Reply{200, *earlier};
  }
  // The interpreter runs between two transactions, so the account is not locked while a slow
  // program works.
  std::optional<Json> answer;
  try {
    if (program) {
      const VoiceInterpreter interpreter(options_.voice.interpreter, options_.voice.timeLimit,
                                         options_.voice.passedEnvironment, &shuttingDown_);
      answer = interpreter.interpret(input, recording);
    } else {
      // The moment typed, as the app's clock gave it, places "tomorrow" and
      // "in two hours"; the server's clock stands in when it is missing.
      const auto typedAt = capturedAt && capturedAt->is_string()
                               ? parseInstant(capturedAt->get<std::string>())
                               : std::nullopt;
      answer = interpretTypedText(
          input["text"].get<std::string>(), input["time_zone"].get<std::string>(),
          typedAt.value_or(
              std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now())));
    }
  } catch (...) {
    // Any failure is treated as no answer, so the code below gets to remove the reservation.
    // Letting the exception out would leave the null draft behind, and retries would be told that
    // it is still running.
    answer.reset();
  }
  if (!answer) {
    // With the draft gone, the same request_id can be tried again as a new one.
    storage_.transaction([&] { storage_.removeVoiceDraft(userId, requestId); });
    refuse(502, kInterpretationFailed);
  }
  // Replaces the null with the answer at the same cost, and from here on a replay gets this draft
  // back.
  storage_.transaction([&] { storage_.putVoiceDraft(userId, requestId, cost, *answer); });
  return Reply{200, *answer};
}

// Returns the new id, which is the one listIntegrations shows and revokeIntegration looks for. The
// connection starts out as "active".
std::string SyncService::addIntegration(const std::string& userId, const std::string& clientName) {
  IntegrationRow row{newUuid(), clientName, "active", now()};
  storage_.transaction([&] { storage_.putIntegration(userId, row); });
  return row.id;
}

}  // namespace korvel::server
