/*
 * Builds the list of cities a user can pick as a location, and checks coordinates typed by hand
 * instead. Zone table text is split into lines, its packed coordinates become decimal degrees, and
 * each accepted zone gets an Arabic or English display name. Tables from two files are merged
 * without repeating a zone, sorted, and kept for the life of the process by zoneCities(). Problems
 * travel as text inside the result, not as exceptions: a table carries `problem`, a typed place
 * carries `refusal`.
 */
#include "ui/places.h"

#include <QCollator>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

#include "korvel/timelang/digits.h"

namespace korvel::app::ui {

namespace {

// Arabic names of the zones' cities in the Arab world and of a few large
// Muslim cities near it. A zone missing here keeps its English name.
const QHash<QString, QString>& arabicNames() {
  // Built on first use and then shared. Membership matters as well as the names: sortCities() puts
  // the zones found here ahead of the rest.
  static const QHash<QString, QString> names = {
      {QStringLiteral("Asia/Riyadh"), QStringLiteral("الرياض")},
      {QStringLiteral("Asia/Dubai"), QStringLiteral("دبي")},
      {QStringLiteral("Asia/Qatar"), QStringLiteral("الدوحة")},
      {QStringLiteral("Asia/Kuwait"), QStringLiteral("الكويت")},
      {QStringLiteral("Asia/Bahrain"), QStringLiteral("المنامة")},
      {QStringLiteral("Asia/Muscat"), QStringLiteral("مسقط")},
      {QStringLiteral("Asia/Aden"), QStringLiteral("عدن")},
      {QStringLiteral("Asia/Baghdad"), QStringLiteral("بغداد")},
      {QStringLiteral("Asia/Amman"), QStringLiteral("عمّان")},
      {QStringLiteral("Asia/Beirut"), QStringLiteral("بيروت")},
      {QStringLiteral("Asia/Damascus"), QStringLiteral("دمشق")},
      {QStringLiteral("Asia/Gaza"), QStringLiteral("غزة")},
      {QStringLiteral("Asia/Hebron"), QStringLiteral("الخليل")},
      {QStringLiteral("Asia/Jerusalem"), QStringLiteral("القدس")},
      {QStringLiteral("Africa/Cairo"), QStringLiteral("القاهرة")},
      {QStringLiteral("Africa/Khartoum"), QStringLiteral("الخرطوم")},
      {QStringLiteral("Africa/Tripoli"), QStringLiteral("طرابلس")},
      {QStringLiteral("Africa/Tunis"), QStringLiteral("تونس")},
      {QStringLiteral("Africa/Algiers"), QStringLiteral("الجزائر")},
      {QStringLiteral("Africa/Casablanca"), QStringLiteral("الدار البيضاء")},
      {QStringLiteral("Africa/El_Aaiun"), QStringLiteral("العيون")},
      {QStringLiteral("Africa/Nouakchott"), QStringLiteral("نواكشوط")},
      {QStringLiteral("Africa/Mogadishu"), QStringLiteral("مقديشو")},
      {QStringLiteral("Africa/Djibouti"), QStringLiteral("جيبوتي")},
      {QStringLiteral("Africa/Nairobi"), QStringLiteral("نيروبي")},
      {QStringLiteral("Europe/Istanbul"), QStringLiteral("إسطنبول")},
      {QStringLiteral("Asia/Tehran"), QStringLiteral("طهران")},
      {QStringLiteral("Asia/Karachi"), QStringLiteral("كراتشي")},
      {QStringLiteral("Asia/Kabul"), QStringLiteral("كابل")},
      {QStringLiteral("Asia/Jakarta"), QStringLiteral("جاكرتا")},
      {QStringLiteral("Asia/Kuala_Lumpur"), QStringLiteral("كوالالمبور")},
      {QStringLiteral("Asia/Dhaka"), QStringLiteral("دكا")},
      {QStringLiteral("Europe/London"), QStringLiteral("لندن")},
      {QStringLiteral("Europe/Paris"), QStringLiteral("باريس")},
      {QStringLiteral("Europe/Berlin"), QStringLiteral("برلين")},
      {QStringLiteral("America/New_York"), QStringLiteral("نيويورك")},
      {QStringLiteral("America/Toronto"), QStringLiteral("تورونتو")},
  };
  return names;
}

// The digits of `text` from `at` as an unsigned number of `count` digits.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t count) {
  // Too few characters left is a refusal, so a short field never reads past the end of the view.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// One signed angle of `degreeDigits` degree digits then minutes and, when
// `withSeconds`, seconds.
std::optional<double> angle(std::string_view text, std::size_t degreeDigits, bool withSeconds) {
  // With two degree digits, "+4030" gives 40 + 30/60 = 40.5. The sign is required.
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const auto degrees = digitsAt(text, 1, degreeDigits);
  const auto minutes = digitsAt(text, 1 + degreeDigits, 2);
  const auto seconds = withSeconds ? digitsAt(text, 3 + degreeDigits, 2) : std::optional<int>(0);
  if (!degrees || !minutes || !seconds || *minutes >= 60 || *seconds >= 60) return std::nullopt;
  const double value = *degrees + *minutes / 60.0 + *seconds / 3600.0;
  // The sign is applied to the whole sum and taken from the text: "-0730" is -7.5, not -6.5, and
  // "-0015" is -0.25 although its degrees read as a plain 0.
  return text[0] == '-' ? -value : value;
}

}  // namespace

// A linear search. The pointer refers into `cities`, so it must not be kept across a change to
// that vector; null means the zone is absent.
const ZoneCity* ZoneTable::find(const QString& zone) const {
  const auto found = std::find_if(cities.begin(), cities.end(),
                                  [&](const ZoneCity& city) { return city.zone == zone; });
  return found == cities.end() ? nullptr : &*found;
}

// Reads latitude and longitude written without a gap: "+2438+04643" splits into "+2438" and
// "+04643", giving about 24.633 and 46.717.
std::optional<Coordinates> readIso6709(std::string_view text) {
  // The longitude starts at the second sign.
  const std::size_t split = text.find_first_of("+-", 1);
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view lat = text.substr(0, split);
  const std::string_view lon = text.substr(split);
  // The length alone tells the form: 5 and 6 characters hold degrees and minutes, 7 and 8 add
  // seconds. Mixed or other lengths are refused.
  const bool seconds = lat.size() == 7;
  if (!((lat.size() == 5 && lon.size() == 6) || (seconds && lon.size() == 8))) return std::nullopt;
  const auto latitude = angle(lat, 2, seconds);
  const auto longitude = angle(lon, 3, seconds);
  // angle() bounds minutes and seconds but not degrees, so "+9030" reaches this point as 90.5 and
  // is refused here.
  if (!latitude || !longitude || std::abs(*latitude) > 90 || std::abs(*longitude) > 180) {
    return std::nullopt;
  }
  return Coordinates{*latitude, *longitude};
}

QString cityName(const QString& zone) {
  if (const auto found = arabicNames().find(zone); found != arabicNames().end()) {
    return found.value();
  }
  // The last part of the zone becomes the name: "America/Argentina/Buenos_Aires" gives "Buenos
  // Aires".
  QString last = zone.section(u'/', -1);
  return last.replace(u'_', u' ');
}

namespace {

// Arabic names first, then the others, each in alphabetical order.
void sortCities(std::vector<ZoneCity>& cities) {
  QCollator collator{QLocale(QStringLiteral("ar"))};
  // The sort is stable, so cities whose names compare equal keep their earlier order.
  std::stable_sort(cities.begin(), cities.end(), [&](const ZoneCity& a, const ZoneCity& b) {
    const bool arabicA = arabicNames().contains(a.zone);
    const bool arabicB = arabicNames().contains(b.zone);
    // Comparing group membership before names keeps the two groups apart; the collator decides
    // only within a group.
    if (arabicA != arabicB) return arabicA;
    return collator.compare(a.name, b.name) < 0;
  });
}

const QString kNoCities = QStringLiteral("لا توجد مدن في قائمة المناطق الزمنية.");

}  // namespace

// Reads tab-separated lines with coordinates in the second column and the zone in the third; the
// first must merely not be blank, and later columns are ignored. A bad line is counted and
// skipped, so it doesn't cost the rest of the table.
ZoneTable parseZoneTable(const QByteArray& text) {
  ZoneTable table;
  // At least one slash is required: "Asia/Riyadh" passes, "UTC" does not.
  static const QRegularExpression zoneForm(QStringLiteral("^[A-Za-z]+(/[A-Za-z0-9_+-]+)+$"));
  for (const QByteArray& raw : text.split('\n')) {
    // With Windows line endings, the carriage return would otherwise cling to a zone in the last
    // column and make it fail zoneForm.
    const QByteArray line = raw.endsWith('\r') ? raw.chopped(1) : raw;
    // Blank lines and comments are skipped without counting as refused.
    if (line.trimmed().isEmpty() || line.startsWith('#')) continue;
    const QList<QByteArray> fields = line.split('\t');
    if (fields.size() < 3) {
      ++table.refusedLines;
      continue;
    }
    // The view points into `fields`, which lives until the end of this pass through the loop.
    const auto coordinates = readIso6709(
        std::string_view(fields[1].constData(), static_cast<std::size_t>(fields[1].size())));
    const QString zone = QString::fromUtf8(fields[2]);
    if (!coordinates || fields[0].trimmed().isEmpty() || !zoneForm.match(zone).hasMatch()) {
      ++table.refusedLines;
      continue;
    }
    table.cities.push_back({zone, cityName(zone), coordinates->latitude, coordinates->longitude});
  }
  sortCities(table.cities);
  if (table.cities.empty()) table.problem = kNoCities;
  return table;
}

// `first` is a copy that grows into the result. For a zone in both tables its entry wins, and a
// zone repeated within `more` is added once, since find() also sees the cities just appended.
ZoneTable mergeZoneTables(ZoneTable first, const ZoneTable& more) {
  for (const ZoneCity& city : more.cities) {
    if (first.find(city.zone) == nullptr) first.cities.push_back(city);
  }
  first.refusedLines += more.refusedLines;
  sortCities(first.cities);
  // One usable table is enough: any city clears the problem, even if the other file could not be
  // read. With none, the first table's explanation is preferred.
  first.problem =
      first.cities.empty() ? (first.problem.isEmpty() ? more.problem : first.problem) : QString();
  return first;
}

ZoneTable readZoneTable(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    ZoneTable table;
    table.problem = QStringLiteral("تعذّرت قراءة قائمة المدن؛ اكتب إحداثيات مكانك.");
    return table;
  }
  return parseZoneTable(file.readAll());
}

const ZoneTable& zoneCities() {
  // Computed once, on the first call; later changes to the files are not noticed until the process
  // restarts.
  static const ZoneTable table = [] {
    const auto both = [](const QString& folder) {
      // zone1970.tab comes first, so its entry is kept where both files list a zone.
      return mergeZoneTables(readZoneTable(folder + QStringLiteral("zone1970.tab")),
                             readZoneTable(folder + QStringLiteral("zone.tab")));
    };
    ZoneTable system = both(QStringLiteral("/usr/share/zoneinfo/"));
    if (!system.cities.empty()) return system;
    // Windows has no such files: the copies made from the build machine's.
    ZoneTable builtIn = both(QStringLiteral(":/korvel/"));
    // When neither source has cities, the system table is returned so that its problem text
    // reaches the caller.
    return builtIn.cities.empty() ? system : builtIn;
  }();
  return table;
}

// Checks latitude, longitude, then elevation, and stops at the first refusal. `place` is filled in
// only when all of them pass.
TypedPlace parseTypedPlace(const QString& latitude, const QString& longitude,
                           const QString& elevation, timelang::DigitSet digits) {
  // The refusals name their bounds in the digits the screens use.
  const auto say = [digits](const char* text) {
    return QString::fromStdString(timelang::withDigits(text, digits));
  };
  // Any digit set, the Arabic decimal separator and a typographic minus read
  // as the plain number; nothing else may stand in the field.
  const auto read = [](const QString& typed) -> std::optional<double> {
    QString text = QString::fromStdString(
        timelang::withDigits(typed.trimmed().toStdString(), timelang::DigitSet::Western));
    text.replace(QChar(0x066B), u'.').replace(QChar(0x2212), u'-');
    // Digits are needed on both sides of the point, and exponents or grouping marks are refused:
    // "٢٤٫٧" becomes "24.7" and passes, while ".5", "1e3" and "1,000" do not.
    static const QRegularExpression form(QStringLiteral("^[+-]?[0-9]+(\\.[0-9]+)?$"));
    if (!form.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const double value = text.toDouble(&ok);
    // A digit string can match the form and still be too large for a double; it is refused here.
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
  };
  TypedPlace result;
  const auto lat = read(latitude);
  // The missing value is tested first because dereferencing it would be undefined. Exactly 90 or
  // -90 is accepted.
  if (!lat || std::abs(*lat) > 90) {
    result.refusal = say("خط العرض رقم بين −90 و90.");
    return result;
  }
  const auto lon = read(longitude);
  if (!lon || std::abs(*lon) > 180) {
    result.refusal = say("خط الطول رقم بين −180 و180.");
    return result;
  }
  timelang::Place place;
  place.latitude = *lat;
  place.longitude = *lon;
  // Elevation is optional: a blank field leaves the value a new Place starts with, while anything
  // else must be a number from -500 to 9000, both included.
  if (!elevation.trimmed().isEmpty()) {
    const auto height = read(elevation);
    if (!height || *height < -500 || *height > 9000) {
      result.refusal = say("الارتفاع بالأمتار بين −500 و9000، أو اتركه فارغًا.");
      return result;
    }
    place.elevation = *height;
  }
  result.place = place;
  return result;
}

QString prayerMethodName(timelang::PrayerMethod method) {
  using timelang::PrayerMethod;
  // There is no default case, so compilers can warn when an enumerator is left out. A value
  // outside those listed falls through to the empty name.
  switch (method) {
    case PrayerMethod::UmmAlQura:
      return QStringLiteral("أم القرى (مكة المكرمة)");
    case PrayerMethod::MuslimWorldLeague:
      return QStringLiteral("رابطة العالم الإسلامي");
    case PrayerMethod::Egyptian:
      return QStringLiteral("الهيئة المصرية العامة للمساحة");
    case PrayerMethod::Karachi:
      return QStringLiteral("جامعة العلوم الإسلامية بكراتشي");
    case PrayerMethod::NorthAmerica:
      return QStringLiteral("الجمعية الإسلامية لأمريكا الشمالية");
    case PrayerMethod::Dubai:
      return QStringLiteral("دبي");
    case PrayerMethod::Kuwait:
      return QStringLiteral("الكويت");
    case PrayerMethod::Qatar:
      return QStringLiteral("قطر");
  }
  return {};
}

}  // namespace korvel::app::ui
