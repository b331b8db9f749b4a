// The server program against clients that try to wear it out: each case
// runs its attack against a fresh server while a well-behaved client asks
// for /health, which must keep answering within a second; the server's
// memory must stay bounded and come back, and no child process may outlive
// what started it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace korvel::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw TCP connection from `source` (any 127/8 address) to the server.
class RawConnection {
 public:
  RawConnection(const char* source, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False once the server has closed its side.
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // What the server sends until it closes or `wait` passes.
  std::string receive(std::chrono::milliseconds wait) {
    timeval timeout{static_cast<time_t>(wait.count() / 1000),
                    static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(n));
      if (received.find("\r\n\r\n") != std::string::npos &&
          received.find("Content-Length") != std::string::npos) {
        break;
      }
    }
    return received;
  }

 private:
  int fd_ = -1;
};

// Resident memory of `pid`, in KiB.
long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// Every process whose process group or parent is `pid` (the server's
// children and their own groups' members).
std::vector<pid_t> descendantsOf(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> parents{pid};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close = text.rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      int parent = 0;
      int group = 0;
      char state = 0;
      std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &parent, &group);
      const pid_t child = std::stoi(name);
      if ((parent == parents[i] || group == parents[i]) && child != parents[i] &&
          std::find(parents.begin(), parents.end(), child) == parents.end()) {
        parents.push_back(child);
        found.push_back(child);
      }
    }
  }
  return found;
}

// Whether `pid` exists and has not ended: an orphan that has ended stays a
// zombie where the init process does not reap (some containers).
bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The slowest of a few /health requests, each on a new connection.
std::chrono::milliseconds slowestHealth(int port) {
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 3; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5s);
    client.set_read_timeout(5s);
    const auto start = Clock::now();
    const auto result = client.Get("/health");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!result || result->status != 200) {
      return std::chrono::milliseconds::max();
    }
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(100ms);
  }
  return slowest;
}

std::string registerAccount(int port, const std::string& email) {
  httplib::Client client("127.0.0.1", port);
  const auto answer =
      client.Post("/v1/auth/register",
                  nlohmann::json{{"email", email}, {"password", "correct horse battery"}}.dump(),
                  "application/json");
  return answer && answer->status == 200
             ? nlohmann::json::parse(answer->body)["access_token"].get<std::string>()
             : std::string();
}

// An attack runs in the background from start() until stop() and says
// what it saw.
struct Attack {
  std::function<void(int port, std::atomic<bool>& stop)> run;
  // Checked once the attack has stopped.
  std::function<void()> verify = [] {};
  // Run before the server's memory is first read (signing up accounts,
  // whose password hashes take memory for a moment).
  std::function<void(int port)> prepare = [](int) {};
};

struct Case {
  const char* name;
  std::function<Attack()> make;
  bool voice = false;
};

class HostileClients : public ::testing::Test {
 protected:
  void run(const Case& attackCase) {
    SCOPED_TRACE(attackCase.name);
    TempDir dir;
    std::vector<std::string> arguments{"--listen", "127.0.0.1:0", "--database",
                                       (dir.path() / "db.sqlite").string()};
    const auto interpreter = dir.path() / "hang.sh";
    if (attackCase.voice) {
      // An interpreter that starts a child of its own and never answers.
      std::ofstream(interpreter) << "#!/bin/sh\nsleep 600 &\nsleep 600\n";
      std::filesystem::permissions(interpreter, std::filesystem::perms::owner_all);
      arguments.insert(arguments.end(), {"--voice-interpreter", interpreter.string()});
    }
    ServerProcess server(arguments, (dir.path() / "log").string());
    const int port = server.port();
    ASSERT_GT(port, 0) << server.announced();
    ASSERT_LT(slowestHealth(port), 1000ms);
    Attack attack = attackCase.make();
    attack.prepare(port);
    const long before = residentKib(server.pid());

    std::atomic<bool> stop{false};
    std::thread attacker([&] { attack.run(port, stop); });
    std::this_thread::sleep_for(1500ms);
    const auto during = slowestHealth(port);
    const long peak = residentKib(server.pid());
    stop = true;
    attacker.join();
    attack.verify();
    EXPECT_LT(during, 1000ms) << "/health while under attack";
    // The attack's buffers are bounded: a few MiB at most, whatever it
    // sent (the voice case forks shell processes, which are not counted).
    EXPECT_LT(peak - before, 48 * 1024) << "KiB before " << before << ", during " << peak;
    std::this_thread::sleep_for(500ms);
    const long after = residentKib(server.pid());
    EXPECT_LT(after - before, 16 * 1024) << "KiB before " << before << ", after " << after;
    EXPECT_LT(slowestHealth(port), 1000ms) << "/health after the attack";

    const auto children = descendantsOf(server.pid());
    EXPECT_EQ(server.stop(), 0);
    // What the server started is gone once it has stopped.
    std::this_thread::sleep_for(300ms);
    for (const pid_t child : children) {
      EXPECT_FALSE(isRunning(child)) << "process " << child << " outlived the server";
      ::kill(child, SIGKILL);
    }
  }
};

// Header lines without end: the connection is cut long before 200 MB.
Attack endlessHeaders() {
  auto sent = std::make_shared<std::size_t>(0);
  auto cut = std::make_shared<bool>(false);
  return {[sent, cut](int port, std::atomic<bool>& stop) {
            RawConnection connection("127.0.0.2", port);
            std::string lines;
            for (int i = 0; i < 1000; ++i) {
              lines += "X-Filler-" + std::to_string(i) + ": " + std::string(50, 'a') + "\r\n";
            }
            connection.send("GET /health HTTP/1.1\r\nHost: x\r\n");
            while (!stop && *sent < 200u * 1024 * 1024) {
              if (!connection.send(lines)) {
                *cut = true;
                break;
              }
              *sent += lines.size();
            }
          },
          [sent, cut] {
            EXPECT_TRUE(*cut) << "the server read " << *sent << " bytes of headers";
            EXPECT_LT(*sent, 16u * 1024 * 1024);
          }};
}

// One header line of 50 MB: answered 431 and closed.
Attack hugeHeader() {
  auto answer = std::make_shared<std::string>();
  return {[answer](int port, std::atomic<bool>&) {
            RawConnection connection("127.0.0.2", port);
            connection.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Huge: ");
            const std::string chunk(1024 * 1024, 'a');
            for (int i = 0; i < 50 && connection.send(chunk); ++i) {
            }
            *answer = connection.receive(2s);
          },
          [answer] { EXPECT_TRUE(answer->starts_with("HTTP/1.1 431")) << *answer; }};
}

// 300 connections from 10 addresses, each sending one byte of its request
// head every 200 ms.
Attack tricklingConnections() {
  auto opened = std::make_shared<int>(0);
  return {[opened](int port, std::atomic<bool>& stop) {
            std::vector<std::unique_ptr<RawConnection>> connections;
            for (int i = 0; i < 300; ++i) {
              const std::string source = "127.0.1." + std::to_string(1 + i % 10);
              auto connection = std::make_unique<RawConnection>(source.c_str(), port);
              if (connection->connected() && connection->send("GET /health HTTP/1.1\r\n")) {
                ++*opened;
              }
              connections.push_back(std::move(connection));
            }
            while (!stop) {
              for (auto& connection : connections) {
                connection->send("X");
              }
              std::this_thread::sleep_for(200ms);
            }
          },
          [opened] { EXPECT_EQ(*opened, 300); }};
}

// 300 connections that each asked once and keep the connection open.
Attack idleKeptAlive() {
  auto answered = std::make_shared<int>(0);
  return {[answered](int port, std::atomic<bool>& stop) {
            std::vector<std::unique_ptr<RawConnection>> connections;
            for (int i = 0; i < 300; ++i) {
              const std::string source = "127.0.2." + std::to_string(1 + i % 10);
              auto connection = std::make_unique<RawConnection>(source.c_str(), port);
              if (connection->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n") &&
                  connection->receive(2s).starts_with("HTTP/1.1 200")) {
                ++*answered;
              }
              connections.push_back(std::move(connection));
            }
            while (!stop) {
              std::this_thread::sleep_for(50ms);
            }
          },
          [answered] { EXPECT_EQ(*answered, 300); }};
}

// One address opening more connections than it may: those past its share
// are answered 429 at once, and other addresses are not affected.
Attack oneAddressTooMany() {
  auto refused = std::make_shared<int>(0);
  return {[refused](int port, std::atomic<bool>& stop) {
            std::vector<std::unique_ptr<RawConnection>> held;
            for (int i = 0; i < 32; ++i) {
              held.push_back(std::make_unique<RawConnection>("127.0.3.1", port));
            }
            std::this_thread::sleep_for(200ms);
            for (int i = 0; i < 5; ++i) {
              RawConnection extra("127.0.3.1", port);
              if (extra.receive(2s).starts_with("HTTP/1.1 429")) {
                ++*refused;
              }
            }
            while (!stop) {
              std::this_thread::sleep_for(50ms);
            }
          },
          [refused] { EXPECT_EQ(*refused, 5); }};
}

// Eight accounts each waiting on an interpreter that never answers.
Attack hangingVoice() {
  auto tokens = std::make_shared<std::vector<std::string>>();
  Attack attack;
  attack.prepare = [tokens](int port) {
    for (int i = 0; i < 8; ++i) {
      tokens->push_back(registerAccount(port, "v" + std::to_string(i) + "@example.org"));
    }
  };
  attack.run = [tokens](int port, std::atomic<bool>& stop) {
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
      senders.emplace_back([port, i, &stop, token = (*tokens)[static_cast<std::size_t>(i)]] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(2s);
        // The answer never comes; the client gives up, the draft goes on.
        client.Post("/v1/ai/voice-drafts", httplib::Headers{{"Authorization", "Bearer " + token}},
                    nlohmann::json{{"request_id", "r" + std::to_string(i)},
                                   {"text", "ذكرني بالاجتماع"},
                                   {"consent", true}}
                        .dump(),
                    "application/json");
        while (!stop) {
          std::this_thread::sleep_for(50ms);
        }
      });
    }
    for (std::thread& sender : senders) {
      sender.join();
    }
  };
  return attack;
}

TEST_F(HostileClients, HealthAnswersWithinASecondMemoryStaysBoundedAndNoChildOutlivesIt) {
  const std::vector<Case> cases = {
      {"endless header lines", endlessHeaders},
      {"one huge header", hugeHeader},
      {"hundreds of trickling connections", tricklingConnections},
      {"hundreds of idle kept-alive connections", idleKeptAlive},
      {"one address past its connection share", oneAddressTooMany},
      {"eight hanging voice requests", hangingVoice, true},
  };
  for (const Case& attackCase : cases) {
    run(attackCase);
  }
}

// Sign-in failures count per client address: behind a trusted proxy the
// address is the one the proxy forwards, and a client's own header is not
// believed.
TEST(TrustedProxy, LimitsCountTheForwardedClientOnlyWhenTheProxyIsTrusted) {
  struct ProxyCase {
    const char* name;
    std::vector<std::string> extra;
    int otherClientStatus;  // a fresh forwarded address after 20 failures
  };
  const std::vector<ProxyCase> cases = {
      {"proxy trusted", {"--trusted-proxy", "127.0.0.1"}, 401},
      {"proxy not named", {}, 429},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> arguments{"--listen", "127.0.0.1:0", "--database",
                                       (dir.path() / "db.sqlite").string()};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    ServerProcess server(arguments);
    httplib::Client client("127.0.0.1", server.port());
    const auto signIn = [&](int n, const std::string& forwardedFor) {
      const auto answer =
          client.Post("/v1/auth/login", httplib::Headers{{"X-Forwarded-For", forwardedFor}},
                      nlohmann::json{{"email", "u" + std::to_string(n) + "@example.org"},
                                     {"password", "not the password"}}
                          .dump(),
                      "application/json");
      return answer ? answer->status : -1;
    };
    // Twenty wrong passwords for twenty addresses from one client, which
    // also claims to be someone else left of what the proxy appends.
    for (int n = 0; n < 20; ++n) {
      ASSERT_EQ(signIn(n, "192.0.2.55, 198.51.100.7"), 401) << n;
    }
    EXPECT_EQ(signIn(20, "192.0.2.55, 198.51.100.7"), 429);
    EXPECT_EQ(signIn(21, "198.51.100.8"), c.otherClientStatus);
    EXPECT_EQ(server.stop(), 0);
  }
}

}  // namespace
}  // namespace korvel::server
