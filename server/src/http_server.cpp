#include "korvel/server/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

namespace korvel::server {

namespace {

// Room for a 5 MiB recording and its form around it; JSON bodies are held
// to their own smaller limit by the service.
constexpr std::size_t kMaxPayload = 6 * 1024 * 1024;

Request convert(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  for (const auto& [key, value] : in.params) {
    out.query.emplace(key, value);
  }
  out.authorization = in.get_header_value("Authorization");
  out.remoteAddress = in.remote_addr;
  for (const auto& [name, value] : in.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.headers.emplace(std::move(lower), value);
  }
  out.body = in.body;
  out.isForm = in.is_multipart_form_data();
  for (const auto& [name, part] : in.files) {
    out.form.push_back(FormPart{name, part.filename, part.content});
  }
  return out;
}

void write(httplib::Response& response, const Reply& reply) {
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) {
    response.set_header(name, value);
  }
  if (reply.status == 401) {
    response.set_header("WWW-Authenticate", "Bearer");
  }
  response.set_content(reply.serialized(), reply.contentType);
}

thread_local std::optional<std::chrono::steady_clock::time_point> requestStart;

std::string logLine(const std::string& method, const std::string& route, int status) {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  Json line{{"time", stamp}, {"method", method}, {"route", route}, {"status", status}};
  if (requestStart) {
    const auto micros = duration_cast<microseconds>(steady_clock::now() - *requestStart).count();
    line["duration_ms"] = static_cast<double>(micros) / 1000.0;
    requestStart.reset();
  } else {
    line["duration_ms"] = nullptr;
  }
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

HttpServer::HttpServer(SyncService& service, const std::optional<TlsFiles>& tls, Log log,
                       std::size_t workers)
    : service_(service), tls_(tls.has_value()), log_(std::move(log)) {
  if (tls) {
    auto secure =
        std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->privateKey.c_str());
    if (!secure->is_valid()) {
      throw std::runtime_error("cannot load the TLS certificate or key");
    }
    server_ = std::move(secure);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_payload_max_length(kMaxPayload);
  workers = std::max<std::size_t>(1, workers);
  server_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // Answers go out as headers then body: without this, Nagle's algorithm
  // holds the body until the client's delayed acknowledgement (~40 ms).
  server_->set_tcp_nodelay(true);
  // A sync cycle sends its requests back to back on one connection; the
  // library's default closes it after every fifth request.
  server_->set_keep_alive_max_count(1000);
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    write(response, service_.handle(convert(request)));
  };
  for (const char* pattern : {".*"}) {
    server_->Get(pattern, handler);
    server_->Post(pattern, handler);
    server_->Put(pattern, handler);
    server_->Patch(pattern, handler);
    server_->Delete(pattern, handler);
  }
  // Answers the library makes itself (body too large, unparsable request)
  // get the same JSON shape as every other refusal.
  server_->set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (!response.body.empty()) {
      return;
    }
    const char* message = response.status == 413   ? SyncService::kBodyTooLarge
                          : response.status == 404 ? SyncService::kUnknownRoute
                          : response.status >= 500 ? SyncService::kInternalError
                                                   : SyncService::kUnreadableRequest;
    response.set_content(Json{{"message", message}}.dump(), "application/json; charset=utf-8");
  });
  if (log_) {
    // Each request is read and answered on one thread: its start is kept
    // there. Answers made before routing (a body too large) have none.
    server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      requestStart = std::chrono::steady_clock::now();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
      log_(logLine(request.method, SyncService::routeOf(request.path), response.status));
    });
  }
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        response.set_content(Json{{"message", SyncService::kInternalError}}.dump(),
                             "application/json; charset=utf-8");
      });
}

HttpServer::~HttpServer() = default;

std::size_t HttpServer::defaultWorkers() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::max<std::size_t>(8, processors > 0 ? processors - 1 : 0);
}

bool HttpServer::isLoopback(const std::string& host) {
  // Literal addresses only: a name could resolve anywhere.
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

int HttpServer::bind(const std::string& host, int port) {
  if (!tls_ && !isLoopback(host)) {
    throw std::runtime_error(
        "plain HTTP is served on loopback addresses only; give --tls-cert "
        "and --tls-key to listen on " +
        host);
  }
  if (port == 0) {
    const int bound = server_->bind_to_any_port(host);
    if (bound <= 0) {
      throw std::runtime_error("cannot listen on " + host);
    }
    return bound;
  }
  if (!server_->bind_to_port(host, port)) {
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  }
  return port;
}

bool HttpServer::run() { return server_->listen_after_bind(); }

void HttpServer::stop() { server_->stop(); }

void HttpServer::waitUntilReady(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error("the server did not start accepting connections in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::pair<std::string, int> parseListenAddress(const std::string& text) {
  std::string host;
  std::string port;
  if (text.starts_with("[")) {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      throw std::invalid_argument("expected [HOST]:PORT");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      throw std::invalid_argument("expected HOST:PORT");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::size_t used = 0;
  int number = -1;
  try {
    number = std::stoi(port, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (port.empty() || used != port.size() || number < 0 || number > 65535) {
    throw std::invalid_argument("the port must be a number from 0 to 65535");
  }
  return {host, number};
}

}  // namespace korvel::server
