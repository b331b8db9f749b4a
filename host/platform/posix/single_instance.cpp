#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "korvel/host/host_error.h"
#include "korvel/host/platform/lifecycle_backends.h"
#include "korvel/host/platform/posix_backends.h"
#include "korvel/host/platform/posix_instance.h"
#include "posix_files.h"
#include "posix_instance_protocol.h"

namespace korvel::host::platform {

namespace {
// What the kernel appends to the link of an image whose file was removed.
constexpr std::string_view kDeletedMark = " (deleted)";

std::string readLink(const std::string& link) {
  std::string target(4096, '\0');
  while (true) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return "";
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    if (target.size() >= 32768) return "";
    target.resize(target.size() * 2);
  }
}
}  // namespace

std::string processExecutable(long pid) {
  if (pid <= 0) return "";
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target = readLink(link);
  // A package upgrade renames the new file over the old one while the program
  // runs; the running image keeps its path with the mark. The path without it
  // is where the program is installed. The mark counts only when the file the
  // link names is not the running image itself (a file may be called so).
  if (target.size() > kDeletedMark.size() && target.ends_with(kDeletedMark)) {
    struct stat running {};
    struct stat named {};
    if (::stat(link.c_str(), &running) != 0) return "";
    if (::stat(target.c_str(), &named) != 0 || named.st_dev != running.st_dev ||
        named.st_ino != running.st_ino) {
      target.resize(target.size() - kDeletedMark.size());
    }
  }
  return target;
}

std::string exePath() {
  std::string path = processExecutable(static_cast<long>(::getpid()));
  if (path.empty() || path.front() != '/') throw HostError("Cannot locate Korvel executable");
  return path;
}

PosixSingleInstance::PosixSingleInstance(std::vector<std::filesystem::path> folders,
                                         std::string executable)
    : folders_(std::move(folders)), executable_(std::move(executable)) {}

// The guard is released with the process, never before.
PosixSingleInstance::~PosixSingleInstance() = default;

bool PosixSingleInstance::becomeMainInstance() {
  if (lockFd_ >= 0) return true;
  // Each refusal names what the user can set right; the start ends with it.
  if (folders_.empty()) {
    throw HostError(
        "No folder for the single-instance lock: neither XDG_STATE_HOME nor HOME names an "
        "absolute path");
  }
  // The outermost folder's parents are ordinary folders (~/.local/state).
  const auto parent = folders_.front().parent_path();
  if (!posix::makeFolders(parent)) {
    throw HostError("Cannot create the folder " + parent.string());
  }
  for (const auto& folder : folders_) {
    if (!posix::ensurePrivateFolder(folder)) {
      throw HostError("The folder " + folder.string() + " must be a folder of user " +
                      std::to_string(::geteuid()) + " with mode 0700");
    }
  }
  const auto socket = folders_.back() / kInstanceSocketFile;
  if (!instance_protocol::SocketAddress(socket).valid()) {
    throw HostError("No socket address can be made for " + socket.string());
  }
  // Close-on-exec: processes this instance starts must not inherit the guard.
  const auto lockFile = folders_.back() / kInstanceLockFile;
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw HostError("Cannot open " + lockFile.string() + ": " + std::strerror(errno));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    throw HostError("Cannot lock " + lockFile.string() + ": " + std::strerror(error));
  }
  lockFd_ = fd;
  return true;
}

bool PosixSingleInstance::send(std::int64_t mainWindow, MainInstanceRequest request) {
  if (mainWindow <= 0 || mainWindow > INT_MAX || folders_.empty()) return false;
  std::string executable = executable_;
  if (executable.empty()) {
    try {
      executable = exePath();
    } catch (const HostError&) {
      return false;
    }
  }
  // A record left by an instance that ended may name any process by now.
  if (processExecutable(static_cast<long>(mainWindow)) != executable) return false;
  const int connection = instance_protocol::connectTo(folders_.back() / kInstanceSocketFile);
  if (connection < 0) return false;
  const auto peer = instance_protocol::peerOf(connection);
  const bool sent = peer && peer->uid == ::geteuid() && peer->pid == mainWindow &&
                    instance_protocol::request(connection, request);
  ::close(connection);
  return sent;
}

std::unique_ptr<SingleInstance> makeSingleInstance() {
  return std::make_unique<PosixSingleInstance>(nativeLocations().lockFolders);
}

}  // namespace korvel::host::platform
