/*
 * Keeps processes apart with an exclusive flock on a file in the last of the given folders. fd_
 * holds the open file while the lock is held and is negative otherwise; this lets release() run
 * twice without harm and makes a second take() on the same object throw. The lock file stays after
 * release, since deleting it would let two processes lock two different files under one name.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "korvel/host/host_error.h"
#include "korvel/host/platform/posix_backends.h"
#include "posix_files.h"

namespace korvel::host::platform {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(5);
}  // namespace

FlockMutex::FlockMutex(std::vector<std::filesystem::path> folders, std::chrono::milliseconds wait)
    : folders_(std::move(folders)), wait_(wait) {}

FlockMutex::~FlockMutex() { release(); }

void FlockMutex::take() {
  constexpr const char* kUnavailable = "Native reminder lock unavailable";
  if (folders_.empty() || fd_ >= 0) throw HostError(kUnavailable);
  // The outermost folder's parents are ordinary folders (~/.local/state).
  if (!posix::makeFolders(folders_.front().parent_path())) throw HostError(kUnavailable);
  // Outermost first, because ensurePrivateFolder() makes one level only.
  for (const auto& folder : folders_) {
    if (!posix::ensurePrivateFolder(folder)) throw HostError(kUnavailable);
  }
  // Close-on-exec: a process started while the lock is held must not keep it.
  const int fd = ::open((folders_.back() / "native.lock").c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw HostError(kUnavailable);

  const auto deadline = std::chrono::steady_clock::now() + wait_;
  // A blocking flock has no timeout, hence the polling. The first try comes before any look at the
  // deadline, so a wait of zero still gets one attempt.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const auto now = std::chrono::steady_clock::now();
    if (errno != EWOULDBLOCK || now >= deadline) {
      ::close(fd);
      throw HostError("Native reminders are busy");
    }
    // Sleeps no longer than what is left: with 2 ms to go it sleeps 2 instead of 5, then tries
    // once more.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
  // Set only once the lock is held, so a failed take() leaves the object free for another try.
  fd_ = fd;
}

void FlockMutex::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace korvel::host::platform
