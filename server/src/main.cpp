// korvel-server: the reference sync server. See kUsage.
// Port 0 picks a free port; the bound address is printed on one line.

#include <pthread.h>
#include <sys/resource.h>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "korvel/server/http_parsing.h"
#include "korvel/server/http_server.h"
#include "korvel/server/postgres_storage.h"
#include "korvel/server/sqlite_storage.h"
#include "korvel/server/sync_service.h"
#include "korvel/server/voice_interpreter.h"

namespace {

// Printed to standard output for --help and to standard error for a bad command line. The defaults
// in parentheses are plain text, so a changed default must be changed here as well.
constexpr const char* kUsage =
    "usage: korvel-server --listen HOST:PORT --database PATH|URI [--tls-cert FILE --tls-key FILE]\n"
    "       [--voice-interpreter PROGRAM [--voice-allowance-microusd N] "
    "[--voice-cost-microusd N]\n"
    "        [--voice-time-limit-ms N] [--voice-env NAME]... | --builtin-text-interpreter]\n"
    "       [--token-idle-days N] [--trusted-proxy ADDR]... [--connections-per-address N]\n"
    "\n"
    "  --listen HOST:PORT     address to serve; [V6]:PORT for IPv6; port 0 picks a free one\n"
    "  --database PATH        an SQLite file, created when missing (one server process)\n"
    "  --database URI         a PostgreSQL database, postgresql://USER@HOST/NAME, shared by\n"
    "                         any number of server processes; tables are created on first start\n"
    "  --tls-cert, --tls-key  serve HTTPS with this certificate and key (PEM)\n"
    "  --voice-interpreter    program that interprets voice and text drafts\n"
    "  --voice-allowance-microusd, --voice-cost-microusd\n"
    "                         what each account may spend on drafts, and what one costs\n"
    "  --voice-time-limit-ms N\n"
    "                         milliseconds one draft's program may take (60000)\n"
    "  --voice-env NAME       pass the variable NAME from this environment to the program\n"
    "                         (repeatable); it gets only PATH, LANG, a private TMPDIR and these\n"
    "  --builtin-text-interpreter\n"
    "                         without a program: the server reads typed drafts itself (dates\n"
    "                         and times in Arabic and English; no prayer times), free of\n"
    "                         charge; recordings are refused as when voice is off\n"
    "  --token-idle-days N    a sign-in token unused for N days stops working (180)\n"
    "  --trusted-proxy ADDR   a reverse proxy in front of the server (repeatable): its\n"
    "                         X-Forwarded-For header names the client; no one else's is read\n"
    "  --connections-per-address N\n"
    "                         connections one client address may hold open at once (32)\n"
    "\n"
    "Plain HTTP is served on literal loopback addresses only. Cloud voice is off unless an\n"
    "interpretation program is given (or typed text only, --builtin-text-interpreter): the\n"
    "program reads one JSON request on its standard input and writes one JSON draft on its\n"
    "standard output. GET /health answers 200 while the database can be reached. Each\n"
    "request is logged as one JSON line on standard error.\n";

// A non-negative amount, or nullopt.
std::optional<std::int64_t> amount(const std::string& text) {
  std::int64_t value = 0;
  // from_chars stops at the first character it cannot use, so "12x" leaves `end` before the x and
  // is refused. An amount too large for 64 bits sets `error`, and "-1" parses but fails the sign
  // check.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel::server;
  // Optionals tell an option that was not given from one given an empty value. Repeating one of
  // these four options keeps the last value, whereas --trusted-proxy and --voice-env collect
  // theirs.
  std::optional<std::string> listen;
  std::optional<std::string> database;
  std::optional<std::string> certificate;
  std::optional<std::string> key;
  ServiceOptions options;
  HttpLimits limits;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Handled before the check for a following value, because this option takes none. Another
    // option without a value belongs above that check too.
    if (option == "--builtin-text-interpreter") {
      options.voice.builtinText = true;
      continue;
    }
    // Every option that gets this far is taken to need a value, so an unknown option in last place
    // is reported as lacking one.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "korvel-server: %s needs a value\n%s", option.c_str(), kUsage);
      return 2;
    }
    // Moving `i` on keeps the loop from reading the value as an option. The value is taken as it
    // stands, even when it starts with dashes.
    const std::string value = argv[++i];
    if (option == "--listen") {
      listen = value;
    } else if (option == "--database") {
      database = value;
    } else if (option == "--tls-cert") {
      certificate = value;
    } else if (option == "--tls-key") {
      key = value;
    } else if (option == "--voice-interpreter") {
      options.voice.interpreter = value;
    } else if (option == "--trusted-proxy") {
      if (!isAddressLiteral(value)) {
        std::fprintf(stderr, "korvel-server: %s needs a literal IP address\n", option.c_str());
        return 2;
      }
      limits.trustedProxies.push_back(value);
    } else if (option == "--connections-per-address") {
      const auto parsed = amount(value);
      // The lower bound rules out zero, and the upper one keeps the number small enough for the
      // cast to size_t.
      if (!parsed || *parsed < 1 || *parsed > 100000) {
        std::fprintf(stderr, "korvel-server: %s needs a whole number from 1 to 100000\n",
                     option.c_str());
        return 2;
      }
      limits.connectionsPerAddress = static_cast<std::size_t>(*parsed);
    } else if (option == "--voice-env") {
      if (!VoiceInterpreter::isPassableName(value)) {
        std::fprintf(stderr, "korvel-server: %s needs a variable name other than TMPDIR\n",
                     option.c_str());
        return 2;
      }
      options.voice.passedEnvironment.push_back(value);
    } else if (option == "--voice-time-limit-ms") {
      const auto parsed = amount(value);
      if (!parsed || *parsed < 1 || *parsed > 3'600'000) {
        std::fprintf(stderr, "korvel-server: %s needs milliseconds from 1 to 3600000\n",
                     option.c_str());
        return 2;
      }
      options.voice.timeLimit = std::chrono::milliseconds(*parsed);
    } else if (option == "--token-idle-days") {
      const auto parsed = amount(value);
      if (!parsed || *parsed < 1 || *parsed > 36500) {
        std::fprintf(stderr, "korvel-server: %s needs a whole number of days from 1 to 36500\n",
                     option.c_str());
        return 2;
      }
      // The range check above keeps the product small: 36500 days come to 876000 hours.
      options.tokenIdleLimit = std::chrono::hours(24 * *parsed);
    } else if (option == "--voice-allowance-microusd" || option == "--voice-cost-microusd") {
      // Zero passes here, unlike in the other numeric options: amount() refuses just negative,
      // malformed and overflowing text.
      const auto parsed = amount(value);
      if (!parsed) {
        std::fprintf(stderr, "korvel-server: %s needs a whole number of micro-dollars\n",
                     option.c_str());
        return 2;
      }
      (option == "--voice-cost-microusd" ? options.voice.requestCostMicrousd
                                         : options.voice.allowanceMicrousd) = *parsed;
    } else {
      std::fprintf(stderr, "korvel-server: unknown option %s\n%s", option.c_str(), kUsage);
      return 2;
    }
  }
  // The comparison of the two has_value() results is true when exactly one of certificate and key
  // was given. Past this point `listen` and `database` hold values, and a certificate implies a
  // key.
  if (!listen || !database || certificate.has_value() != key.has_value()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A program reads typed text too; taking both would leave one unused.
  if (options.voice.builtinText && !options.voice.interpreter.empty()) {
    std::fputs(
        "korvel-server: --builtin-text-interpreter and --voice-interpreter exclude each other: "
        "the program reads typed text as well\n",
        stderr);
    return 2;
  }

  // Every connection is a file descriptor: take all the system allows.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    // A process may raise its soft limit up to the hard limit without privilege. The outcome is
    // not checked: if the call fails, the server starts with the limit it had.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // Signals are taken by one thread, which stops the server cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before any thread is started, since new threads inherit this mask. A thread with
  // these signals unblocked could receive SIGTERM itself, and the default action would end the
  // whole process without server.stop().
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    // From here on, a std::exception thrown during setup is printed as one line and gives exit
    // code 1. Mistakes in the command line have already returned 2.
    const auto [host, port] = parseListenAddress(*listen);
    const std::size_t workers = HttpServer::defaultWorkers();
    // Declared ahead of the service and the server, which depend on it, so that it is destroyed
    // after them.
    std::unique_ptr<Storage> storage;
    if (PostgresStorage::isUri(*database)) {
      storage = std::make_unique<PostgresStorage>(*database, workers);
    } else {
      storage = std::make_unique<SqliteStorage>(*database, workers);
    }
    options.servedOverTls = certificate.has_value();
    SyncService service(*storage, options);
    std::optional<TlsFiles> tls;
    if (certificate) {
      tls = TlsFiles{*certificate, *key};
    }
    HttpServer server(
        service, tls,
        [](const std::string& line) {
          // The newline is joined on first so that each log line goes out in a single fwrite. Two
          // writes would let lines from different threads mix.
          const std::string withEnd = line + "\n";
          std::fwrite(withEnd.data(), 1, withEnd.size(), stderr);
        },
        workers, limits);
    // With port 0 the system chooses the port, so the returned number is printed below and not the
    // requested one.
    const int bound = server.bind(host, port);
    // A colon in the host means an IPv6 literal, which needs brackets before a port: "::1" with
    // port 8080 is shown as "[::1]:8080".
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("korvel-server listening on %s://%s:%d\n", tls ? "https" : "http", shown.c_str(),
                bound);
    // Standard output is normally block-buffered when it is a pipe, so without this a program
    // waiting for the address would not see the line.
    std::fflush(stdout);

    // Started after bind() has succeeded, so a failed bind leaves no thread behind. sigwait needs
    // the signals blocked, as they are through the inherited mask. The server is captured by
    // reference, which holds because the thread is joined before the server goes out of scope.
    std::thread waiter([&server, signals] {
      int received = 0;
      sigwait(&signals, &received);
      server.stop();
    });
    const bool served = server.run();
    // run() also ends when serving fails: wake the waiter so it can end.
    pthread_kill(waiter.native_handle(), SIGTERM);
    // Until this join the thread's handle stays valid, even if the waiter has already finished
    // because a real signal arrived. When serving failed instead, the SIGTERM sent above makes
    // sigwait return, and stop() then runs after run() has ended.
    waiter.join();
    return served ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korvel-server: %s\n", error.what());
    return 1;
  }
}
