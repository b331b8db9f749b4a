#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korvel/server/sync_service.h"

namespace httplib {
class Server;
}

namespace korvel::server {

struct TlsFiles {
  std::string certificate;
  std::string privateKey;
};

// Serves a SyncService over HTTP, or HTTPS when TLS files are given.
// Plain HTTP is refused on any address but loopback: tokens and passwords
// would cross the network readable.
//
// With a log, every answered request gives one line: a JSON object with the
// time, method, route pattern, status and duration. Never a header, token,
// query or body.
class HttpServer {
 public:
  using Log = std::function<void(const std::string& line)>;

  // Requests are answered by `workers` threads, each with one connection
  // open at a time.
  HttpServer(SyncService& service, const std::optional<TlsFiles>& tls, Log log = {},
             std::size_t workers = defaultWorkers());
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

 private:
  SyncService& service_;
  bool tls_;
  Log log_;
  std::unique_ptr<httplib::Server> server_;
};

// Splits "HOST:PORT" or "[V6]:PORT". Throws std::invalid_argument.
std::pair<std::string, int> parseListenAddress(const std::string& text);

}  // namespace korvel::server
