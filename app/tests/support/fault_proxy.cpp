/*
 * Accepts clients on one thread and serves each on its own, reading a request, drawing its fate
 * and then forwarding, answering or dropping it. The generator, counters, client set and stop flag
 * are shared by these threads and guarded by mutex_, which is never held during socket reads or
 * writes, so a slow connection does not stall the others. changed_ signals both that a request has
 * ended and that the proxy is stopping. Shutdown relies on waking every blocked thread before
 * joining it.
 */
#include "support/fault_proxy.h"

#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

namespace korvel::app::testing {

namespace {

// How often each fault is drawn, once a request meets one. Answers that are
// lost after the server applied the request come most often; holds are rare
// because each costs the client its whole time limit.
constexpr std::array<std::pair<FaultProxy::Fault, int>, 6> kWeights = {{
    {FaultProxy::Fault::DropBeforeForwarding, 4},
    {FaultProxy::Fault::DropAfterForwarding, 6},
    {FaultProxy::Fault::TruncatedAnswer, 4},
    {FaultProxy::Fault::BadGateway, 3},
    {FaultProxy::Fault::ServiceUnavailable, 3},
    {FaultProxy::Fault::HeldPastTimeLimit, 1},
}};

// Bounds each single blocking read or write, not a whole message. When the limit passes, recv or
// send fails and the callers here treat that like a closed connection, so a client idle for that
// long is disconnected too.
void setTimeouts(int fd, std::chrono::seconds limit) {
  timeval value{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; otherwise SIGPIPE could end the whole test program.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads one HTTP message (head and a Content-Length body) from `fd`, keeping
// bytes past its end in `buffer` for the next one. None at end of stream or
// on a read failure.
std::optional<std::string> readMessage(int fd, std::string& buffer) {
  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[8192];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  headEnd += 4;
  std::string head = buffer.substr(0, headEnd);
  // Header names are case-insensitive, so the search runs on a lowercased copy of the head; the
  // message itself is passed on unchanged.
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t length = 0;
  if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // The leading line break ties the match to the start of a header line, and 17 is the length of
    // the searched text. For "Content-Length: 44" stoul skips the space and stops at the line end,
    // giving 44. Without the header the length stays 0 and the message ends with its head.
    length = std::stoul(head.substr(at + 17));
  }
  while (buffer.size() < headEnd + length) {
    char chunk[8192];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  std::string message = buffer.substr(0, headEnd + length);
  buffer.erase(0, headEnd + length);
  return message;
}

std::string gatewayAnswer(int status) {
  const std::string body = "<html><body>upstream unavailable</body></html>";
  const char* reason = status == 502 ? "Bad Gateway" : "Service Unavailable";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

const char* FaultProxy::name(Fault fault) {
  switch (fault) {
    case Fault::None:
      return "delivered";
    case Fault::DropBeforeForwarding:
      return "dropped before forwarding";
    case Fault::DropAfterForwarding:
      return "dropped after forwarding";
    case Fault::TruncatedAnswer:
      return "answer cut short";
    case Fault::BadGateway:
      return "502";
    case Fault::ServiceUnavailable:
      return "503";
    case Fault::HeldPastTimeLimit:
      return "held past the time limit";
  }
  return "?";
}

// The port is left at zero for bind, so the system picks a free one and getsockname reads it back.
// The accept thread starts last, once the members it uses are set.
FaultProxy::FaultProxy(const QString& upstream, std::uint64_t seed, std::chrono::milliseconds hold)
    : hold_(hold), random_(seed) {
  const QUrl url(upstream);
  upstreamHost_ = url.host().toStdString();
  upstreamPort_ = url.port();
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("the fault proxy cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The flag is set under the lock so that a thread about to wait in hold cannot miss the
// notification. Shutting the client sockets down ends blocked reads and writes on them.
FaultProxy::~FaultProxy() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int client : clients_) ::shutdown(client, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor is joined first because it alone adds to threads_; afterwards the list can be
  // walked without the lock. Holding the lock here would deadlock, since each serving thread needs
  // it to finish.
  acceptor_.join();
  ::close(listener_);
  for (std::thread& thread : threads_) thread.join();
}

QString FaultProxy::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

void FaultProxy::setFaultRate(double rate) {
  const std::lock_guard lock(mutex_);
  rate_ = rate;
}

FaultProxy::Counts FaultProxy::counts() const {
  const std::lock_guard lock(mutex_);
  return counts_;
}

// A request counts as busy from draw, after it has been read in full, until serve has dealt with
// it. One still arriving from the client is not waited for.
bool FaultProxy::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return busy_ == 0; });
}

void FaultProxy::acceptLoop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const std::lock_guard lock(mutex_);
    // Checked under the lock that the destructor takes: a client is either registered in time to
    // be shut down there, or closed here without getting a thread.
    if (stopping_) {
      if (client >= 0) ::close(client);
      return;
    }
    if (client < 0) continue;
    setTimeouts(client, std::chrono::seconds(30));
    clients_.insert(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

FaultProxy::Fault FaultProxy::draw() {
  const std::lock_guard lock(mutex_);
  ++counts_.requests;
  Fault fault = Fault::None;
  // The draw lies in [0, 1), so a rate of 0 never meets a fault and a rate of 1 always does.
  if (std::uniform_real_distribution<double>(0, 1)(random_) < rate_) {
    int total = 0;
    for (const auto& [kind, weight] : kWeights) total += weight;
    // The weights add up to 21, so pick runs from 0 to 20, and each step subtracts the weight it
    // passes. A pick of 12 becomes 8, then 2, which is below 4 and selects TruncatedAnswer.
    int pick = std::uniform_int_distribution<int>(0, total - 1)(random_);
    for (const auto& [kind, weight] : kWeights) {
      if (pick < weight) {
        fault = kind;
        break;
      }
      pick -= weight;
    }
  }
  ++counts_.byFault[static_cast<std::size_t>(fault)];
  ++busy_;
  return fault;
}

bool FaultProxy::hold() {
  std::unique_lock lock(mutex_);
  // wait_for returns the stop flag, hence the negation. If the proxy is already stopping, it
  // returns at once.
  return !changed_.wait_for(lock, hold_, [this] { return stopping_; });
}

// The upstream address must be a numeric IPv4 one, because inet_pton does not resolve host names.
// A failed connect, send or read all give an empty string.
std::string FaultProxy::forward(const std::string& request, bool isCommand) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (upstream < 0) return {};
  setTimeouts(upstream, std::chrono::seconds(30));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(upstreamPort_));
  ::inet_pton(AF_INET, upstreamHost_.c_str(), &address.sin_addr);
  std::string answer;
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      sendAll(upstream, request)) {
    std::string buffer;
    answer = readMessage(upstream, buffer).value_or(std::string());
  }
  ::close(upstream);
  // Counted before serve decides whether the client gets the answer, so duplicates whose answer is
  // then dropped or cut are included.
  if (isCommand && answer.find("\"status\":\"duplicate\"") != std::string::npos) {
    const std::lock_guard lock(mutex_);
    ++counts_.duplicateAnswers;
  }
  return answer;
}

void FaultProxy::serve(int client) {
  std::string buffer;
  std::uniform_int_distribution<int> coin(0, 1);
  for (bool open = true; open;) {
    const std::optional<std::string> request = readMessage(client, buffer);
    if (!request) break;
    const bool isCommand = request->starts_with("POST /v1/commands ");
    const Fault fault = draw();
    int cut = 0;
    bool holdFirst = false;
    {
      const std::lock_guard lock(mutex_);
      // Both values are drawn for every request, whatever its fault, and under the lock because
      // all connections share random_.
      holdFirst = coin(random_) == 1;
      cut = std::uniform_int_distribution<int>(1, 1 << 20)(random_);
    }
    std::string answer;
    switch (fault) {
      case Fault::DropBeforeForwarding:
        open = false;
        break;
      case Fault::BadGateway:
      case Fault::ServiceUnavailable:
        sendAll(client, gatewayAnswer(fault == Fault::BadGateway ? 502 : 503));
        open = false;
        break;
      case Fault::HeldPastTimeLimit:
        // The client gives up meanwhile; the server may still apply the
        // request after that.
        if (holdFirst && !hold()) break;
        // With holdFirst the request reaches the server only after the wait and its answer is
        // discarded. Otherwise the server gets it at once and the answer is sent late. If the
        // proxy stops during the wait, the first kind is not forwarded and the second not
        // answered.
        answer = forward(*request, isCommand);
        if (!holdFirst && hold()) sendAll(client, answer);
        open = false;
        break;
      case Fault::DropAfterForwarding:
        forward(*request, isCommand);
        open = false;
        break;
      case Fault::TruncatedAnswer:
        answer = forward(*request, isCommand);
        if (answer.size() > 1) {
          // Sends at least one byte and always leaves at least one out. With 101 bytes and a cut
          // of 250, 1 + 250 % 100 gives 51.
          sendAll(client, std::string_view(answer).substr(0, 1 + cut % (answer.size() - 1)));
        }
        open = false;
        break;
      case Fault::None:
        answer = forward(*request, isCommand);
        // An empty answer means forwarding failed, so the client sees its connection close. After
        // a delivered answer the connection stays open for the next request.
        open = !answer.empty() && sendAll(client, answer);
        break;
    }
    {
      const std::lock_guard lock(mutex_);
      // Undoes the increment made in draw. Every case has to leave the switch through break to get
      // here, or waitIdle would never see zero.
      --busy_;
    }
    changed_.notify_all();
  }
  const std::lock_guard lock(mutex_);
  // Removal and close share one lock, so the destructor cannot shut down a descriptor number that
  // has since been reused.
  clients_.erase(client);
  ::close(client);
}

}  // namespace korvel::app::testing
