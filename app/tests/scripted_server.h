#pragma once

// A loopback HTTP server for client tests that answers exactly the bytes a
// test scripts, so that status lines, bodies, broken encodings and stalls
// can be produced on purpose. Runs one connection at a time on its own
// thread and records every request it read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::app::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // which accepted connection carried it, counted from 0
};

// One piece of the answer: wait `delay`, then write `bytes`.
struct AnswerStep {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string baseUrl() const;

  // Every following request is answered with these steps, then the
  // connection is closed.
  void answer(std::vector<AnswerStep> steps);
  void answer(const std::string& bytes) { answer({AnswerStep{{}, bytes}}); }
  // Every following request is answered with the steps `responder` gives
  // for it. It runs on the server's thread, one request at a time.
  using Responder = std::function<std::vector<AnswerStep>(const RecordedRequest&)>;
  void respond(Responder responder);

  // With `keep`, a connection stays open after an answer for the client's
  // next request, unless the answer holds "Connection: close"; an empty
  // answer closes the connection without a byte.
  void keepConnections(bool keep);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;

  // A complete response with Content-Length and "Connection: close".
  static std::string response(int status, const std::string& reason, const std::string& contentType,
                              const std::string& body, const std::string& extraHeaders = {});
  static std::string json(int status, const std::string& body) {
    return response(status, "Status", "application/json", body);
  }

 private:
  void run();
  // Answers one request; false when the connection is done.
  bool serve(int connection, int index, std::string& buffer);
  bool waitUnlessStopped(int connection, std::chrono::milliseconds delay);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<AnswerStep> steps_;
  Responder responder_;
  std::vector<RecordedRequest> requests_;
  bool keep_ = false;
  std::thread thread_;
};

}  // namespace korvel::app::testing
