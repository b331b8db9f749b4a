/*
 * Answers the host's questions about the system: the wall-clock time, fresh random identifiers,
 * the name of the time zone and the account's numeric user id. Nothing is cached between calls, so
 * a changed time zone shows at the next timeZoneId(). An identifier that cannot be made throws,
 * while an unknown zone is an empty string.
 */
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "korvel/host/host_error.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/posix_backends.h"

namespace korvel::host::platform {

namespace {
// Plausible IANA names only ("Area/Location", "UTC"), so that nothing else
// from a link target or a file reaches the application.
bool isZoneName(const std::string& name) {
  if (name.empty() || name.size() > 127 || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-' || c == '+';
    if (!allowed) return false;
  }
  return name.find("..") == std::string::npos;
}
}  // namespace

PosixSystem::PosixSystem(std::filesystem::path localtime, std::filesystem::path timezoneFile)
    : localtime_(std::move(localtime)), timezoneFile_(std::move(timezoneFile)) {}

// Wall-clock time, which jumps when the system clock is set; it is no measure for durations.
std::int64_t PosixSystem::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string PosixSystem::newIdentifier() {
  std::uint8_t bytes[16];
  std::size_t done = 0;
  while (done < sizeof bytes) {
    // A call may be interrupted or deliver fewer bytes than asked, so the loop goes on from done
    // until all 16 are there.
    const ssize_t got = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw HostError("Create identifier failed (" + std::to_string(errno) + ")");
    done += static_cast<std::size_t>(got);
  }
  // Only the fixed bits are overwritten: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
  // The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string PosixSystem::timeZoneId() {
  // The system zone is the zoneinfo file /etc/localtime links to; Debian also
  // writes its name to /etc/timezone.
  std::error_code error;
  const auto target = std::filesystem::read_symlink(localtime_, error).string();
  if (!error) {
    constexpr std::string_view kMarker = "zoneinfo/";
    // The text after the last marker is the name: ../usr/share/zoneinfo/Europe/Berlin gives
    // Europe/Berlin, whether the link is relative or absolute.
    const auto at = target.rfind(kMarker);
    if (at != std::string::npos) {
      std::string name = target.substr(at + kMarker.size());
      // Debian's "posix/" and "right/" trees hold the same zones.
      for (std::string_view tree : {"posix/", "right/"}) {
        if (name.starts_with(tree)) name.erase(0, tree.size());
      }
      // A name that fails the check is no final answer; the search goes on with the file below.
      if (isZoneName(name)) return name;
    }
  }
  std::ifstream file(timezoneFile_);
  std::string line;
  if (file && std::getline(file, line) && isZoneName(line)) return line;
  return "";
}

std::string accountIdentity() { return std::to_string(::getuid()); }

}  // namespace korvel::host::platform
