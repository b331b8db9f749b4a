#pragma once

// The wire of the main-instance socket: the client sends one byte naming the
// request, the main instance answers one byte once it has accepted it.

#include <sys/types.h>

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

// A connected socket, or -1.
[[nodiscard]] int connectTo(const std::filesystem::path& path);
// Waits up to `wait` for one byte; nothing on timeout, end or error.
[[nodiscard]] std::optional<char> readByte(int socket, std::chrono::milliseconds wait);
// Sends the request and waits for its acceptance.
[[nodiscard]] bool request(int socket, MainInstanceRequest what);

}  // namespace korvel::host::platform::instance_protocol
