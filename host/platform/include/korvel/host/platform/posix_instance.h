#pragma once

// Linux single instance: an flock held for the main process's life and a Unix
// socket on which the main instance takes requests from other processes of the
// same user running the same executable. Both live in the private runtime
// folder of the native lock.

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korvel/host/single_instance.h"
#include "korvel/host/start_on_login.h"

namespace korvel::host::platform {

inline constexpr const char* kInstanceLockFile = "main.lock";
inline constexpr const char* kInstanceSocketFile = "main.socket";

class PosixSingleInstance final : public SingleInstance {
 public:
  // `folders` as for the native lock, outermost first; the last one holds
  // the files. An empty `executable` means exePath(), looked up when needed.
  PosixSingleInstance(std::vector<std::filesystem::path> folders, std::string executable = {});
  ~PosixSingleInstance() override;
  PosixSingleInstance(const PosixSingleInstance&) = delete;
  PosixSingleInstance& operator=(const PosixSingleInstance&) = delete;

  bool becomeMainInstance() override;
  // `mainWindow` is the main instance's process id. The request goes only to
  // a process whose executable is this one and which, as the socket's peer,
  // is that process of this user; it counts once the instance confirmed it.
  bool send(std::int64_t mainWindow, MainInstanceRequest request) override;

 private:
  std::vector<std::filesystem::path> folders_;
  std::string executable_;
  int lockFd_ = -1;
};

// The main instance's end of the socket. Requests are handled on a thread of
// its own, so a slow or hostile client never holds up the window; a peer of
// another user or another executable is refused without an answer.
class MainInstanceServer {
 public:
  using Handler = std::function<void(MainInstanceRequest)>;

  // Replaces a leftover socket file: the caller holds the single-instance
  // guard, so no other main instance can own it. Fails with HostError.
  MainInstanceServer(std::filesystem::path folder, std::string executable, Handler onRequest);
  ~MainInstanceServer();
  MainInstanceServer(const MainInstanceServer&) = delete;
  MainInstanceServer& operator=(const MainInstanceServer&) = delete;

 private:
  void run();
  void serve(int connection);

  std::filesystem::path socketPath_;
  std::string executable_;
  Handler onRequest_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
};

// The executable a process of this machine runs ("" when it cannot be told).
// For a program whose file an upgrade replaced while it ran, the path it was
// started from: the old and the new image count as the same program.
[[nodiscard]] std::string processExecutable(long pid);

// $XDG_CONFIG_HOME/autostart/korvel.desktop (else ~/.config/autostart/...).
[[nodiscard]] std::filesystem::path autostartFile();

// A desktop entry in the autostart folder whose Exec line is the startup
// command, quoted as desktop entries require.
class AutostartEntry final : public LoginEntry {
 public:
  // An empty `executable` means exePath(), looked up when needed.
  explicit AutostartEntry(std::filesystem::path file, std::string executable = {});

  bool enabled() override;
  void set(bool enabled) override;

 private:
  std::filesystem::path file_;
  std::string executable_;
};

// The Exec value for `executable`: the path in double quotes with '"', '`',
// '$' and '\' escaped, "%" doubled, then the value escapes of the format.
[[nodiscard]] std::string autostartExec(const std::string& executable);

}  // namespace korvel::host::platform
