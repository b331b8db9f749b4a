/*
 * Lets another process of the same user and executable pass a one-byte request to the running main
 * instance over a Unix socket. A client calls connectTo() and then request(); on the other side
 * run() accepts the connection and serve() checks the peer, reads the byte, answers and calls the
 * handler. One thread does all the serving, so clients are handled one after another and a handler
 * that takes long holds up the next. A pipe wakes that thread when the server is destroyed.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korvel/host/host_error.h"
#include "korvel/host/platform/posix_instance.h"
#include "posix_instance_protocol.h"

namespace korvel::host::platform {

namespace instance_protocol {

// A new request needs a letter here and a place in the list of requestOf(), or the server drops it
// unanswered.
char byteOf(MainInstanceRequest request) {
  switch (request) {
    case MainInstanceRequest::Show:
      return 'S';
    case MainInstanceRequest::PendingAction:
      return 'P';
    case MainInstanceRequest::Receipt:
      return 'R';
  }
  return '\0';
}

std::optional<MainInstanceRequest> requestOf(char byte) {
  for (auto request : {MainInstanceRequest::Show, MainInstanceRequest::PendingAction,
                       MainInstanceRequest::Receipt}) {
    if (byteOf(request) == byte) return request;
  }
  return std::nullopt;
}

std::optional<Peer> peerOf(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return Peer{credentials.pid, credentials.uid};
}

// Each early return leaves valid_ false, which callers must check before using the address.
SocketAddress::SocketAddress(const std::filesystem::path& path) {
  std::memset(&address_, 0, sizeof address_);
  address_.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.empty() || !path.has_filename()) return;
  // The terminating NUL must fit as well: sun_path holds 108 bytes on Linux, so 107 characters is
  // the longest path used directly.
  if (text.size() >= sizeof address_.sun_path) {
    // Too long for the kernel (a deep XDG_STATE_HOME): the same file through
    // an open descriptor of its folder, which the kernel resolves as the
    // folder itself.
    folder_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return;
    text = "/proc/self/fd/" + std::to_string(folder_) + "/" + path.filename().string();
    // The detour shortens the folder only; a very long file name can still be too much.
    if (text.size() >= sizeof address_.sun_path) return;
  }
  std::memcpy(address_.sun_path, text.c_str(), text.size() + 1);
  valid_ = true;
}

SocketAddress::~SocketAddress() {
  // Not before bind or connect is done, since the /proc path leads through this descriptor.
  if (folder_ >= 0) ::close(folder_);
}

const sockaddr* SocketAddress::get() const { return reinterpret_cast<const sockaddr*>(&address_); }

// The whole structure is passed; the kernel ends a file path at its first NUL.
socklen_t SocketAddress::size() const { return sizeof address_; }

// The caller owns the returned descriptor and closes it.
int connectTo(const std::filesystem::path& path) {
  const SocketAddress address(path);
  if (!address.valid()) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, address.get(), address.size()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<char> readByte(int socket, std::chrono::milliseconds wait) {
  pollfd entry{socket, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  char byte = 0;
  ssize_t got = 0;
  do {
    // Does not block even if the data that poll announced is gone, so the wait stays with poll.
    got = ::recv(socket, &byte, 1, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  // Zero means that the other end closed without sending a byte.
  if (got != 1) return std::nullopt;
  return byte;
}

bool request(int socket, MainInstanceRequest what) {
  const char byte = byteOf(what);
  // Without MSG_NOSIGNAL, a peer that has already hung up would raise SIGPIPE, which by default
  // ends the process.
  if (::send(socket, &byte, 1, MSG_NOSIGNAL) != 1) return false;
  return readByte(socket, kAnswerWait) == kAccepted;
}

// A file at the path makes bind fail, so a socket left by a crashed instance is removed first. A
// live instance's socket would go the same way, so only the main instance may call this. The
// descriptor can be open even when the result is false, and the caller then has to close it.
bool listenOn(const std::filesystem::path& path, int& fd) {
  const SocketAddress address(path);
  if (!address.valid()) return false;
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  ::unlink(path.c_str());
  // Only this user may connect, whatever the umask.
  const mode_t previous = ::umask(0177);
  // Mode 0777 less the mask 0177 leaves 0600. The umask belongs to the whole process, so it is put
  // back right after the bind.
  const bool bound = ::bind(fd, address.get(), address.size()) == 0;
  ::umask(previous);
  return bound && ::listen(fd, 16) == 0;
}

}  // namespace instance_protocol

namespace {
// A client gets this long to send its one byte.
constexpr std::chrono::milliseconds kRequestWait{1000};
}  // namespace

MainInstanceServer::MainInstanceServer(std::filesystem::path folder, std::string executable,
                                       Handler onRequest)
    : socketPath_(std::move(folder) / kInstanceSocketFile),
      executable_(std::move(executable)),
      onRequest_(std::move(onRequest)) {
  if (!instance_protocol::listenOn(socketPath_, listenFd_) ||
      ::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // The destructor does not run for a constructor that throws, so the socket has to be closed
    // here.
    if (listenFd_ >= 0) ::close(listenFd_);
    throw HostError("Main instance socket unavailable");
  }
  // Started last, because run() uses both the socket and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

MainInstanceServer::~MainInstanceServer() {
  const char stop = 0;
  (void)!::write(wakeFds_[1], &stop, 1);
  // The thread must be gone before its descriptors are closed, or it could poll numbers that have
  // been reused. A running handler is waited for, so the server must not be destroyed from inside
  // its own handler: the thread would be joining itself.
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  // Leave no socket behind for a second start to find.
  ::unlink(socketPath_.c_str());
}

void MainInstanceServer::run() {
  for (;;) {
    pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so that clients still in the queue cannot delay the shutdown.
    if (entries[1].revents != 0) return;
    const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The client may have left between poll and accept; the non-blocking socket then returns an
    // error instead of waiting for the next one.
    if (connection < 0) continue;
    serve(connection);
    ::close(connection);
  }
}

void MainInstanceServer::serve(int connection) {
  // Only processes of this user that run this very executable: the socket's
  // folder is private already, and this also keeps out other programs of the
  // same user.
  const auto peer = instance_protocol::peerOf(connection);
  if (!peer || peer->uid != ::geteuid() ||
      processExecutable(static_cast<long>(peer->pid)) != executable_) {
    return;
  }
  const auto byte = instance_protocol::readByte(connection, kRequestWait);
  const auto request = byte ? instance_protocol::requestOf(*byte) : std::nullopt;
  // The connection closes without an answer, which request() on the client's side reports as
  // false.
  if (!request) return;
  // Sent before the handler runs, so acceptance means that the request has arrived, not that it is
  // done. A slow handler thus does not use up the client's two-second wait.
  const char accepted = instance_protocol::kAccepted;
  (void)::send(connection, &accepted, 1, MSG_NOSIGNAL);
  onRequest_(*request);
}

}  // namespace korvel::host::platform
