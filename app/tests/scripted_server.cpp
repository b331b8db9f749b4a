/*
 * Serves scripted HTTP answers on a loopback port: a thread started by the constructor takes one
 * connection at a time, parses its requests, records them and writes back the scripted steps. The
 * test's thread sets the script and reads the records under a mutex; the serving thread copies the
 * script out under that mutex and answers with it released. Its socket waits poll in short slices
 * and check an atomic flag, so the destructor can end them by setting the flag before it joins.
 * Bytes read past the end of one request stay in the connection's buffer for the next.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace korvel::app::testing {

namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower has undefined behaviour for negative
  // values, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A client that connects and then sends nothing must not hold the server
// (and the test that stops it) forever.
constexpr std::chrono::milliseconds kReadLimit{10000};

// Appends what `connection` has to `buffer`; false when the client closed,
// the server is stopping, or nothing arrived within the read limit.
bool readMore(int connection, std::string& buffer, const std::atomic<bool>& stopping) {
  // The deadline is set anew on every call, so a slow client gets the full limit again after each
  // chunk that arrives.
  const auto until = std::chrono::steady_clock::now() + kReadLimit;
  for (;;) {
    if (stopping || std::chrono::steady_clock::now() >= until) return false;
    pollfd watched{connection, POLLIN, 0};
    // A close by the client also wakes poll; recv then returns 0 and the caller sees false.
    if (::poll(&watched, 1, 20) > 0) break;
  }
  char chunk[8192];
  const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
  if (got <= 0) {
    return false;
  }
  buffer.append(chunk, static_cast<std::size_t>(got));
  return true;
}

}  // namespace

ScriptedServer::ScriptedServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below, so parallel test
  // runs don't collide.
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    ::close(listener_);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because run() polls listener_ at once.
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
  // The flag comes before the join, or run() would loop on; the listener is closed after it, so
  // the thread can't poll a closed descriptor.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string ScriptedServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::answer(std::vector<AnswerStep> steps) {
  std::lock_guard lock(mutex_);
  steps_ = std::move(steps);
}

void ScriptedServer::respond(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void ScriptedServer::keepConnections(bool keep) {
  std::lock_guard lock(mutex_);
  keep_ = keep;
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string ScriptedServer::response(int status, const std::string& reason,
                                     const std::string& contentType, const std::string& body,
                                     const std::string& extraHeaders) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!contentType.empty()) {
    text += "Content-Type: " + contentType + "\r\n";
  }
  // The length counts bytes, not characters: a body of one Arabic letter in UTF-8 gives 2.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Appended as given, so each extra header must bring its own "\r\n".
  text += extraHeaders;
  text += "Connection: close\r\n\r\n";
  return text + body;
}

bool ScriptedServer::waitUnlessStopped(int connection, std::chrono::milliseconds delay) {
  // Waits in slices so that a client that gave up (closed its end) frees
  // the server for the next connection at once.
  const auto until = std::chrono::steady_clock::now() + delay;
  // A zero delay skips the loop and leaves just the check of the stop flag.
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) {
      return false;
    }
    pollfd watched{connection, POLLRDHUP, 0};
    if (::poll(&watched, 1, 10) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      return false;
    }
  }
  return !stopping_;
}

void ScriptedServer::run() {
  int accepted = 0;
  while (!stopping_) {
    pollfd watched{listener_, POLLIN, 0};
    if (::poll(&watched, 1, 20) <= 0) {
      continue;
    }
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      continue;
    }
    std::string buffer;
    // The buffer outlives a single serve() call, so a request that arrived together with the
    // previous one isn't lost.
    while (serve(connection, accepted, buffer)) {
    }
    ++accepted;
    ::close(connection);
  }
}

bool ScriptedServer::serve(int connection, int index, std::string& buffer) {
  std::size_t headEnd = std::string::npos;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(connection, buffer, stopping_)) {
      return false;
    }
  }
  RecordedRequest request;
  const std::string head = buffer.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const std::size_t firstSpace = requestLine.find(' ');
  const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // lineEnd stands on the break before the next header. For "GET / HTTP/1.1\r\nHost: a" it is 14,
  // the line starts at 16, and the next search gives npos, so substr runs to the end and the loop
  // stops.
  while (lineEnd != std::string::npos && lineEnd < head.size()) {
    const std::size_t next = head.find("\r\n", lineEnd + 2);
    const std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A repeated header name keeps its last value.
      request.headers[lower(line.substr(0, colon))] = value;
    }
    lineEnd = next;
  }
  std::size_t length = 0;
  if (const auto found = request.headers.find("content-length"); found != request.headers.end()) {
    length = std::stoul(found->second);
  }
  buffer.erase(0, headEnd + 4);
  while (buffer.size() < length) {
    if (!readMore(connection, buffer, stopping_)) {
      return false;
    }
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  request.connection = index;
  std::vector<AnswerStep> steps;
  Responder responder;
  bool keep = false;
  {
    // The request is recorded before it is answered, so a client that has its answer finds the
    // request in requests(). The responder is copied and called unlocked, so it can use the
    // server's own methods without deadlock.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    steps = steps_;
    responder = responder_;
    keep = keep_;
  }
  if (responder) steps = responder(request);
  bool closes = steps.empty();
  for (const AnswerStep& step : steps) {
    if (!waitUnlessStopped(connection, step.delay)) {
      return false;
    }
    closes = closes || step.bytes.find("Connection: close") != std::string::npos;
    std::size_t sent = 0;
    while (sent < step.bytes.size()) {
      // send may take part of the bytes, hence the loop; MSG_NOSIGNAL turns a vanished client into
      // an error return instead of a signal that would end the test process.
      const ssize_t wrote =
          ::send(connection, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) {
        return false;
      }
      sent += static_cast<std::size_t>(wrote);
    }
  }
  return keep && !closes;
}

}  // namespace korvel::app::testing
