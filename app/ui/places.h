#pragma once

// Where the user prays, as the settings ask for it: a city of the time-zone
// database with its coordinates, or coordinates typed by hand; and the
// prayer methods by their Arabic names.

#include <QByteArray>
#include <QString>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/timelang/digits.h"
#include "korvel/timelang/prayer_times.h"

namespace korvel::app::ui {

// One line of the time-zone database's zone1970.tab: the zone ("Asia/Riyadh"),
// the name the settings show ("الرياض", "Salta") and its coordinates.
struct ZoneCity {
  QString zone;
  QString name;
  double latitude = 0;
  double longitude = 0;
};

struct ZoneTable {
  // Arabic names first, then the others, each in alphabetical order.
  std::vector<ZoneCity> cities;
  int refusedLines = 0;  // lines that were neither comments nor cities
  // Why there are no cities, in Arabic for the settings; empty when read.
  QString problem;

  [[nodiscard]] const ZoneCity* find(const QString& zone) const;
};

// ISO 6709 coordinates as the table writes them, ±DDMM±DDDMM or
// ±DDMMSS±DDDMMSS; none for anything else or a value out of range.
struct Coordinates {
  double latitude = 0;
  double longitude = 0;
};
[[nodiscard]] std::optional<Coordinates> readIso6709(std::string_view text);

// The table's text: comment and blank lines skipped, a line without a
// country, a zone or valid coordinates refused (counted, never fatal).
[[nodiscard]] ZoneTable parseZoneTable(const QByteArray& text);
// A file of that form; a missing or unreadable file gives no cities and a
// problem to show.
[[nodiscard]] ZoneTable readZoneTable(const QString& path);
// The cities of `first` and those of `more` whose zone `first` lacks.
[[nodiscard]] ZoneTable mergeZoneTables(ZoneTable first, const ZoneTable& more);
// The system's tables where there are (Linux: tzdata), else the copies built
// into the application from the build machine's. Read once. zone1970.tab
// names one city for zones that agree since 1970, so the capitals that share
// a zone with a neighbour (Kuwait and Aden with Riyadh, Manama with Doha,
// Muscat with Dubai) come from zone.tab, which lists every country's zones.
[[nodiscard]] const ZoneTable& zoneCities();

// The name of a zone's city: Arabic for the cities of the Arab world and a
// few near it, else the zone's last part in English ("Kuala Lumpur").
[[nodiscard]] QString cityName(const QString& zone);

// Typed coordinates in Western, Arabic-Indic or Persian digits, with a point
// or the Arabic decimal separator: latitude -90..90, longitude -180..180 and,
// when not empty, the elevation in metres -500..9000. Either a place or an
// Arabic refusal that names the field at fault and its bounds in `digits`.
struct TypedPlace {
  std::optional<timelang::Place> place;
  QString refusal;
};
[[nodiscard]] TypedPlace parseTypedPlace(
    const QString& latitude, const QString& longitude, const QString& elevation,
    timelang::DigitSet digits = timelang::DigitSet::ArabicIndic);

// "أم القرى", "رابطة العالم الإسلامي", ...
[[nodiscard]] QString prayerMethodName(timelang::PrayerMethod method);

}  // namespace korvel::app::ui
