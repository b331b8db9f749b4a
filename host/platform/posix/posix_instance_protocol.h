#pragma once

// The wire of the main-instance socket: the client sends one byte naming the
// request, the main instance answers one byte once it has accepted it.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "korvel/host/single_instance.h"

namespace korvel::host::platform::instance_protocol {

inline constexpr std::chrono::milliseconds kAnswerWait{2000};
inline constexpr char kAccepted = 'K';

[[nodiscard]] char byteOf(MainInstanceRequest request);
[[nodiscard]] std::optional<MainInstanceRequest> requestOf(char byte);

struct Peer {
  pid_t pid;
  uid_t uid;
};
// The process at the other end, as the kernel recorded it when it connected.
[[nodiscard]] std::optional<Peer> peerOf(int socket);

// The address of a socket file for bind and connect. A path longer than an
// address holds is reached through the folder's descriptor, kept open for
// the address's life.
class SocketAddress {
 public:
  explicit SocketAddress(const std::filesystem::path& path);
  ~SocketAddress();
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  // False when no address can be made (an empty path, a folder that cannot
  // be opened).
  [[nodiscard]] bool valid() const { return valid_; }
  [[nodiscard]] const sockaddr* get() const;
  [[nodiscard]] socklen_t size() const;

 private:
  sockaddr_un address_{};
  int folder_ = -1;
  bool valid_ = false;
};

// A connected socket, or -1.
[[nodiscard]] int connectTo(const std::filesystem::path& path);
// Waits up to `wait` for one byte; nothing on timeout, end or error.
[[nodiscard]] std::optional<char> readByte(int socket, std::chrono::milliseconds wait);
// Sends the request and waits for its acceptance.
[[nodiscard]] bool request(int socket, MainInstanceRequest what);

}  // namespace korvel::host::platform::instance_protocol
