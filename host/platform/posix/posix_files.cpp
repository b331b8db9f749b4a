/*
 * Creates folders, checks private ones, normalises record keys and writes temporary files for the
 * other backends. Failed system calls come back as false or an empty path, and the caller decides
 * what error to raise.
 */
#include "posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::host::platform::posix {

// With ~/.local missing, mkdir of ~/.local/state fails with ENOENT, the recursion makes ~/.local,
// and the second mkdir succeeds. The final stat alone decides, so a folder made by another process
// meanwhile is fine, and so is a link to a folder.
bool makeFolders(const std::filesystem::path& path) {
  if (path.empty()) return false;
  // Usually only the last folder is missing: it is tried first, and its
  // parents only when they are missing too.
  if (::mkdir(path.c_str(), 0700) != 0 && errno == ENOENT) {
    const auto parent = path.parent_path();
    if (parent.empty() || parent == path || !makeFolders(parent)) return false;
    (void)::mkdir(path.c_str(), 0700);
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// "Alarms\ab-1" becomes "Alarms\AB-1"; the group keeps its case, and a key without a backslash is
// returned unchanged. Only ASCII letters change, whatever the locale.
std::string canonicalRecordKey(std::string_view key) {
  std::string canonical(key);
  const std::size_t group = canonical.find('\\');
  if (group == std::string::npos) return canonical;
  for (std::size_t i = group + 1; i < canonical.size(); ++i) {
    if (canonical[i] >= 'a' && canonical[i] <= 'z')
      canonical[i] = static_cast<char>(canonical[i] - 'a' + 'A');
  }
  return canonical;
}

bool ensurePrivateFolder(const std::filesystem::path& path) {
  if (path.empty()) return false;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  // An existing folder with another mode is refused, not corrected. The mask takes in the setuid,
  // setgid and sticky bits, so 02700 fails too.
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

std::filesystem::path writeTemporaryFile(const std::filesystem::path& folder,
                                         std::span<const std::uint8_t> bytes, bool flush) {
  std::string name = (folder / ".tmp-XXXXXX").string();
  // mkstemp creates the file with mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, as the loop might otherwise never end.
    ok = written > 0;
    if (ok) done += static_cast<std::size_t>(written);
  }
  ok = ok && (!flush || ::fsync(fd) == 0);
  // close() stands first so that it runs even after a failure; it can also report a write error of
  // its own.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(name.c_str());
    return {};
  }
  // mkostemp has replaced the X characters in place, so this is the real name.
  return name;
}

}  // namespace korvel::host::platform::posix
