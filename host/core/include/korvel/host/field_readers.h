#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/channel/value.h"

namespace korvel::host {

// Longest text the host accepts in a field, in bytes.
inline constexpr std::size_t kMaxFieldTextBytes = 4096;

// The field readers shared by every native method and record. They raise
// HostError with the texts the application sees.

// The text at `key`; absent or null gives "" (or "Missing <key>" when
// required); anything but a text of at most 4096 bytes without a zero byte is
// "Invalid text field".
[[nodiscard]] std::string readText(const channel::Map& map, std::string_view key,
                                   bool required = false);
// A 32- or 64-bit integer, widened; `fallback` when absent; anything else,
// null included, is "Invalid numeric field".
[[nodiscard]] std::int64_t readNumber(const channel::Map& map, std::string_view key,
                                      std::int64_t fallback);
// A boolean; `fallback` when absent; anything else is "Invalid boolean field".
[[nodiscard]] bool readFlag(const channel::Map& map, std::string_view key, bool fallback);
// A required text in UUID form, else "Invalid reminder identifier".
[[nodiscard]] std::string requireId(const channel::Map& map, std::string_view key);

// 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere.
[[nodiscard]] bool isUuid(std::string_view text);

// True when `record` is not empty and carries the profile and epoch of `state`.
[[nodiscard]] bool matchesState(const channel::Map& record, const channel::Map& state);

// Milliseconds since 1970-01-01 UTC as "YYYY-MM-DDThh:mm:ss.mmmZ"; negative
// values and values after 9999-12-31T23:59:59.000Z fail with
// "Unsupported reminder time".
[[nodiscard]] std::string isoUtc(std::int64_t epochMs);

}  // namespace korvel::host
