#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/server/sync_service.h"

namespace korvel::server {

struct TlsFiles {
  std::string certificate;
  std::string privateKey;
};

// What one client may hold of the server. Connections wait for their
// bytes without a thread, so the limits bound memory and sockets, not
// workers: a client that is slow or idle costs a socket and a small buffer.
struct HttpLimits {
  // The request line and the headers together; any one line; how many.
  // More is answered 431 and the connection closed.
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxHeaderLineBytes = 8 * 1024;
  std::size_t maxHeaderCount = 100;
  // Room for a 5 MiB recording and its form around it; JSON bodies are
  // held to their own smaller limit by the service. More is answered 413.
  std::size_t maxBodyBytes = 6 * 1024 * 1024;
  // A new connection's first byte (after the TLS handshake, which has the
  // same time) and a kept-alive connection's next request must start
  // within these; a whole request, head and body, must then arrive within
  // `requestTime` of its first byte, and an answer be taken within
  // `writeTime`. A connection that misses one is closed.
  std::chrono::milliseconds firstByteTime{10'000};
  std::chrono::milliseconds idleTime{30'000};
  std::chrono::milliseconds requestTime{60'000};
  std::chrono::milliseconds writeTime{30'000};
  // Connections open at once from one client address, and in all. A
  // connection past either is closed at once (after a 429 answer when
  // plain HTTP).
  std::size_t connectionsPerAddress = 32;
  std::size_t connections = 4096;
  // Literal addresses of reverse proxies in front of the server. A request
  // from one of them is taken to come from the last address its
  // "X-Forwarded-For" header names that is not itself a proxy; their own
  // connections are not counted per address.
  std::vector<std::string> trustedProxies;
  // Requests of the voice lane waiting for a thread, beyond which more are
  // answered 503 at once.
  std::size_t maxVoiceBacklog = 64;
};

// Serves a SyncService over HTTP/1.1, or HTTPS when TLS files are given.
// Plain HTTP is refused on any address but loopback: tokens and passwords
// would cross the network readable.
//
// Connections are read and written by `workers` event loops, each run by
// a thread of its own that also answers its connections' quick requests as
// they come in; requests
// that hash a password or wait on the voice interpreter go to pools of
// their own (SyncService::laneOf), so they never hold the threads that
// answer everything else.
//
// With a log, every answered request gives one line: a JSON object with the
// time, method, route pattern, status and duration. Never a header, token,
// query or body.
class HttpServer {
 public:
  using Log = std::function<void(const std::string& line)>;

  // The event loop and quick requests run on `workers` threads.
  HttpServer(SyncService& service, const std::optional<TlsFiles>& tls, Log log = {},
             std::size_t workers = defaultWorkers(), HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `host`:`port` (port 0 picks a free one) and returns the bound
  // port. Throws std::runtime_error.
  int bind(const std::string& host, int port);
  // Serves until stop() is called; returns false when serving failed.
  bool run();
  void stop();
  // Blocks until run() is accepting connections; throws std::runtime_error
  // when it is not within `limit` (run() failed or never started).
  void waitUntilReady(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  static bool isLoopback(const std::string& host);
  // One worker per processor but one, and never fewer than eight: a worker
  // waits on the database as often as it computes. The storage gets as
  // many connections, so no worker waits for one.
  static std::size_t defaultWorkers();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Splits "HOST:PORT" or "[V6]:PORT". Throws std::invalid_argument.
std::pair<std::string, int> parseListenAddress(const std::string& text);

}  // namespace korvel::server
