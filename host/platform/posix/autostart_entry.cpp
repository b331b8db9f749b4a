/*
 * Switches starting at login on and off through a desktop entry in the user's autostart folder,
 * and reports whether it is on. The setting lives in that file alone: set() replaces or removes
 * it, and enabled() reads it back through readSmallFile() and factsOf(). Both sides build the
 * command with autostartExec(), and the reader compares the escaped text without decoding it, so a
 * change to the escaping makes entries written earlier read as off wherever it alters their text.
 * An empty path means that no location is known; it reads as off and makes set() throw.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "korvel/host/host_error.h"
#include "korvel/host/platform/lifecycle_backends.h"
#include "korvel/host/platform/posix_instance.h"
#include "posix_files.h"

namespace korvel::host::platform {

namespace {
constexpr const char* kUnavailable = "Native reminder storage is unavailable";
// Larger files are no entry of ours.
constexpr std::size_t kMaxEntryBytes = 65536;

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  // A '\r' is cut at the end only, so an entry saved with CRLF line ends gives the same values as
  // one with plain LF.
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// Only a regular file of ours counts. Opening never waits (a FIFO in the
// entry's place would block a plain open until a writer came) and never
// follows a link (to a device, say); the reading stops at the bound even
// when the file grows meanwhile.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) <= kMaxEntryBytes) {
    // One byte above the limit, so that a file that grew after the fstat can be told from one of
    // exactly 65536 bytes: done then reaches 65537 and the text is dropped below.
    std::string data(kMaxEntryBytes + 1, '\0');
    std::size_t done = 0;
    bool failed = false;
    while (done < data.size()) {
      const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
      if (got < 0 && errno == EINTR) continue;
      // An error also ends the loop, but it must not pass for the end of the file, or a half-read
      // entry would be parsed.
      failed = got < 0;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    if (!failed && done <= kMaxEntryBytes) {
      data.resize(done);
      text = std::move(data);
    }
  }
  ::close(fd);
  return text;
}

// The Exec value of the main group, and whether the entry is hidden (which
// turns it off for every desktop).
struct EntryFacts {
  std::optional<std::string> exec;
  bool hidden = false;
};

// Values come back still escaped, as they stand in the file. The first Exec of the main group
// wins, while one Hidden=true anywhere in that group is enough.
EntryFacts factsOf(const std::string& text) {
  EntryFacts facts;
  bool mainGroup = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    // The last line may lack its newline; find() then gives npos, which the minimum turns into the
    // end of the text. For "a\nb" the lines end at 1 and 3, and start goes 0, 2, 4, where 4 is
    // past the size of 3 and ends the loop.
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const std::string content = trimmed(line);
    if (content.empty() || content.front() == '#') continue;
    if (content.front() == '[') {
      // Each header decides anew, so an Exec in another group, such as a desktop action, is not
      // taken for the entry's own.
      mainGroup = content == "[Desktop Entry]";
      continue;
    }
    const auto equals = content.find('=');
    if (!mainGroup || equals == std::string::npos) continue;
    const std::string key = trimmed(std::string_view(content).substr(0, equals));
    const std::string value = trimmed(std::string_view(content).substr(equals + 1));
    if (key == "Exec" && !facts.exec) facts.exec = value;
    if (key == "Hidden" && value == "true") facts.hidden = true;
  }
  return facts;
}
}  // namespace

// An XDG_CONFIG_HOME that is unset, empty or relative falls back to $HOME/.config; when HOME is no
// absolute path either, the result is empty.
std::filesystem::path autostartFile() {
  std::filesystem::path config;
  if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && value[0] == '/') {
    config = value;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    config = std::filesystem::path(home) / ".config";
  }
  if (config.empty()) return {};
  return config / "autostart" / "korvel.desktop";
}

// Two layers of escaping, which a reader of the entry undoes in reverse order. For /opt/a$b the
// first pass gives "/opt/a\$b" in quotes and the second doubles the backslash to "/opt/a\\$b"; a
// backslash in the path itself ends up as four.
std::string autostartExec(const std::string& executable) {
  // Quoting of the Exec key first ...
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single percent sign starts a field code in Exec, so a literal one is written twice.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" --korvel-startup";
  // ... then the escapes of every string value of the format.
  std::string value;
  // This pass has to run over the finished quoting, because the backslashes added there need
  // doubling too.
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

AutostartEntry::AutostartEntry(std::filesystem::path file, std::string executable)
    : file_(std::move(file)), executable_(std::move(executable)) {}

// On means that the entry starts this very executable: one that names another path reads as off.
// So does an entry without Exec, since an empty optional equals no string.
bool AutostartEntry::enabled() {
  if (file_.empty()) return false;
  const auto text = readSmallFile(file_);
  if (!text) return false;
  const EntryFacts facts = factsOf(*text);
  try {
    const std::string executable = executable_.empty() ? exePath() : executable_;
    return !facts.hidden && facts.exec == autostartExec(executable);
  } catch (const HostError&) {
    return false;
  }
}

void AutostartEntry::set(bool enabled) {
  if (file_.empty()) throw HostError(kUnavailable);
  if (!enabled) {
    // An entry that is already gone is what the caller asked for, so switching off twice succeeds.
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) throw HostError(kUnavailable);
    return;
  }
  const std::string executable = executable_.empty() ? exePath() : executable_;
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Korvel\n"
      "Comment=Tasks and reminders, kept running in the notification area\n"
      "Comment[ar]=المهام والمنبّهات، يعمل في منطقة الإشعارات\n"
      "Exec=" +
      autostartExec(executable) +
      "\n"
      "Icon=korvel\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  const auto folder = file_.parent_path();
  if (!posix::makeFolders(folder)) throw HostError(kUnavailable);
  // The temporary file sits in the entry's own folder because rename() cannot cross file systems.
  const auto temporary = posix::writeTemporaryFile(
      folder, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (temporary.empty()) throw HostError(kUnavailable);
  // The rename swaps the entry in one step, so a reader finds either the old text or the new, not
  // a part of it. It also drops whatever the old entry held, a Hidden=true included.
  if (::rename(temporary.c_str(), file_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw HostError(kUnavailable);
  }
}

// The path may be empty here; the object is made all the same, and the lack of a location shows
// only when set() is called.
std::unique_ptr<LoginEntry> makeLoginEntry() {
  return std::make_unique<AutostartEntry>(autostartFile());
}

}  // namespace korvel::host::platform
