#pragma once

// A loopback HTTP proxy that puts faults between a client and a server: per
// request it drops the connection before or after forwarding, cuts the
// answer short, answers 502 or 503 itself, holds the request or the answer
// past the client's time limit, or delivers normally. Decisions come from
// one seeded generator, so a run repeats with its seed as far as the
// client's requests come in the same order.
//
// One thread per client connection with blocking sockets; each forwarded
// request goes to the server on a connection of its own.

#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvel::app::testing {

class FaultProxy {
 public:
  enum class Fault {
    None,
    DropBeforeForwarding,
    DropAfterForwarding,
    TruncatedAnswer,
    BadGateway,          // 502, never forwarded
    ServiceUnavailable,  // 503, never forwarded
    HeldPastTimeLimit,   // forwarded before or after the hold
  };
  static constexpr std::size_t kFaultKinds = 7;
  static const char* name(Fault fault);

  struct Counts {
    std::int64_t requests = 0;
    std::array<std::int64_t, kFaultKinds> byFault{};
    // Command answers the server gave as "duplicate": commands it had
    // applied before without the client learning of it.
    std::int64_t duplicateAnswers = 0;
  };

  // `upstream` is the server's "http://127.0.0.1:<port>"; `hold` is how long
  // a held request or answer waits (choose it past the client's limit).
  FaultProxy(const QString& upstream, std::uint64_t seed, std::chrono::milliseconds hold);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  [[nodiscard]] QString url() const;
  // The share of requests that meet a fault (0 passes everything through).
  void setFaultRate(double rate);
  [[nodiscard]] Counts counts() const;
  // Waits until no request is being forwarded or held; false after `limit`.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  void acceptLoop();
  void serve(int client);
  Fault draw();
  // Sends `request` to the server and reads its whole answer; empty on failure.
  std::string forward(const std::string& request, bool isCommand);
  // Sleeps for the hold unless the proxy stops first; false when it stopped.
  bool hold();

  std::string upstreamHost_;
  int upstreamPort_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::chrono::milliseconds hold_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::mt19937_64 random_;
  double rate_ = 0;
  Counts counts_;
  int busy_ = 0;
  bool stopping_ = false;
  std::set<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace korvel::app::testing
