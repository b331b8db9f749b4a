/*
 * Serves HTTP and HTTPS for a SyncService with asynchronous I/O on several single-threaded event
 * loops. The first loop accepts sockets and deals them out in turn; each admitted socket becomes a
 * connection object that stays alive through the handlers holding it and gives its place back when
 * the last one goes. A request is read under size and time limits, then answered on its loop or in
 * one of two thread pools, and the reply returns to the loop to be written. The caller must bind
 * before running; run blocks until stop is called or a handler throws.
 */
#include "korvel/server/http_server.h"

#include <arpa/inet.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "korvel/server/http_parsing.h"

namespace korvel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

std::string logLine(const std::string& method, const std::string& route, int status,
                    std::optional<Clock::time_point> start) {
  using namespace std::chrono;
  // The wall clock gives the time stamp, while the duration uses the steady clock, which does not
  // jump when the system time is set.
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  // The stamp takes 24 characters and a terminator for a four-digit year.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  Json line{{"time", stamp}, {"method", method}, {"route", route}, {"status", status}};
  // Without a start the duration is null, which marks answers that the service never handled. 1234
  // microseconds are written as 1.234.
  if (start) {
    const auto micros = duration_cast<microseconds>(Clock::now() - *start).count();
    line["duration_ms"] = static_cast<double>(micros) / 1000.0;
  } else {
    line["duration_ms"] = nullptr;
  }
  // The method comes from the client; invalid UTF-8 in it is replaced, since the default handler
  // would throw.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The address as text, an IPv4 client of an IPv6 socket in its IPv4 form.
std::string addressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// Beast reports some of these in the same category as its parse errors, so they must be told apart
// before deciding whether to answer.
bool isTimeoutOrClosed(const error_code& error) {
  return error == beast::error::timeout || error == http::error::end_of_stream ||
         error == http::error::partial_message || error == asio::error::eof ||
         error == asio::error::connection_reset || error == asio::error::operation_aborted ||
         error == asio::ssl::error::stream_truncated;
}

}  // namespace

// Holds what all connections share: limits, counts, TLS context, loops and pools. Connections keep
// a plain reference to it, so it must outlive them, and the order of its members decides the order
// of destruction.
class HttpServer::Impl {
 public:
  Impl(SyncService& served, const std::optional<TlsFiles>& tls, Log logged, std::size_t workers,
       HttpLimits given)
      : service(served),
        limits(std::move(given)),
        log(std::move(logged)),
        loops(makeLoops(std::max<std::size_t>(1, workers))),
        // Two hashes run at once; the others of the lane wait their turn
        // on the service's semaphore, or the database.
        password(4),
        voice(std::max<std::size_t>(2, workers)) {
    if (tls) {
      ssl.emplace(asio::ssl::context::tls_server);
      // Old protocols are switched off one by one, which leaves TLS 1.2 and newer.
      ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
      error_code error;
      ssl->use_certificate_chain_file(tls->certificate, error);
      // The key is loaded only after the certificate succeeded, so the first error is not
      // overwritten.
      if (!error) {
        ssl->use_private_key_file(tls->privateKey, asio::ssl::context::pem, error);
      }
      if (error) {
        throw std::runtime_error("cannot load the TLS certificate or key");
      }
    }
    // Built once as raw bytes: a refused socket gets this text without a parser or a connection
    // object. Content-Length is taken from the serialized body, so the message can change freely.
    const std::string body = Json{{"message", SyncService::kTooManyConnections}}.dump();
    tooManyConnections =
        "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json; "
        "charset=utf-8\r\nRetry-After: 5\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  ~Impl() {
    // Requests still being answered finish first; their answers go nowhere.
    password.join();
    voice.join();
  }

  // Takes one more connection from `address`, or refuses it.
  bool admit(const std::string& address, bool perAddress) {
    const std::lock_guard lock(countsMutex);
    // The total is tested first, so a full server adds no entry to the address map.
    if (total >= limits.connections) {
      return false;
    }
    if (perAddress) {
      std::size_t& count = perAddressCounts[address];
      if (count >= limits.connectionsPerAddress) {
        return false;
      }
      ++count;
    }
    ++total;
    return true;
  }
  // Must be called once for each successful admit, with the same arguments; a different flag would
  // leave the address count wrong.
  void release(const std::string& address, bool perAddress) {
    const std::lock_guard lock(countsMutex);
    --total;
    if (perAddress) {
      const auto found = perAddressCounts.find(address);
      // Removing an entry at zero keeps the map from growing with every address ever seen.
      if (found != perAddressCounts.end() && --found->second == 0) {
        perAddressCounts.erase(found);
      }
    }
  }

  // A listed proxy carries many clients over its connections, so it is exempt from the limit per
  // address but still counts in the total.
  bool isTrustedProxy(const std::string& address) const {
    return std::find(limits.trustedProxies.begin(), limits.trustedProxies.end(), address) !=
           limits.trustedProxies.end();
  }

  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(std::size_t count) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (std::size_t i = 0; i < count; ++i) {
      // The hint 1 tells asio that one thread runs this loop; run() keeps to that.
      made.push_back(std::make_unique<asio::io_context>(1));
    }
    return made;
  }

  void accept();
  void serve(tcp::socket socket);
  void logAnswer(const std::string& method, const std::string& path, int status,
                 std::optional<Clock::time_point> start) const {
    // The log function may be empty. It is called from several loops at once, so it must cope with
    // concurrent calls.
    if (log) {
      log(logLine(method, SyncService::routeOf(path), status, start));
    }
  }

  SyncService& service;
  const HttpLimits limits;
  const Log log;
  std::string tooManyConnections;

  // Declared before the event loop: connections still queued in it when
  // it is destroyed give their counts back here.
  std::mutex countsMutex;
  std::unordered_map<std::string, std::size_t> perAddressCounts;
  std::size_t total = 0;
  // Counts voice requests queued but not yet picked up by a worker; those already running are not
  // included.
  std::atomic<std::size_t> voiceWaiting{0};

  std::optional<asio::ssl::context> ssl;
  // One event loop per thread, each connection on one of them for its
  // whole life: its handlers never wait for each other or wake another
  // thread. The first loop also accepts.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::size_t nextLoop = 0;  // used by the accepting loop only
  tcp::acceptor acceptor{*loops.front()};
  asio::steady_timer acceptRetry{*loops.front()};
  std::atomic<bool> running{false};

  // Quick requests are answered on their connection's loop as they come;
  // the other lanes have pools of their own.
  asio::thread_pool password;
  asio::thread_pool voice;
};

namespace {

// One client connection: reads a request at a time, hands it to a worker
// of its lane, writes the answer, and waits for the next one. Everything
// but the answering runs on the connection's strand.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(HttpServer::Impl& server, Stream stream, std::string peer, bool countedPerAddress)
      : server_(server),
        stream_(std::move(stream)),
        buffer_(server.limits.maxHeaderBytes + 64 * 1024),
        peer_(std::move(peer)),
        countedPerAddress_(countedPerAddress) {}
  // Runs when the last handler lets go of the connection, whatever ended it, so no error path
  // needs to release the place itself.
  ~Connection() { server_.release(peer_, countedPerAddress_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    // Limits the handshake as well. A stream that runs out of time fails its pending operation
    // with a timeout error.
    lowest().expires_after(server_.limits.firstByteTime);
    if constexpr (kSecure) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](const error_code& error) {
                                if (!error) {
                                  self->awaitRequest(self->server_.limits.firstByteTime);
                                }
                              });
    } else {
      awaitRequest(server_.limits.firstByteTime);
    }
  }

 private:
  static constexpr bool kSecure = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Waits up to `wait` for the first byte of the next request, then gives
  // the whole request its own time.
  void awaitRequest(std::chrono::milliseconds wait) {
    // A client may send its next request early, and the last read may have taken bytes of it.
    // Waiting for new data here could stall on a request that is already in the buffer.
    if (buffer_.size() > 0) {
      readHead();
      return;
    }
    lowest().expires_after(wait);
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                       const error_code& error, std::size_t read) {
      if (error) {
        // Returning without starting another operation drops the last reference, which closes the
        // connection.
        return;
      }
      self->buffer_.commit(read);
      self->readHead();
    });
  }

  void readHead() {
    // A parser handles one message, so each request gets a new one.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.maxHeaderBytes));
    parser_->body_limit(server_.limits.maxBodyBytes);
    // One deadline covers head and body together: readBody does not renew it, so a client sending
    // slowly cannot stretch the time.
    lowest().expires_after(server_.limits.requestTime);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](
                                const error_code& error, std::size_t) { self->headRead(error); });
  }

  void headRead(const error_code& error) {
    if (error) {
      readFailed(error);
      return;
    }
    const auto& head = parser_->get();
    const std::size_t lineLimit = server_.limits.maxHeaderLineBytes;
    std::size_t count = 0;
    bool lineTooLong = head.target().size() > lineLimit;
    for (const auto& field : head) {
      ++count;
      // Name and value are counted together, without the colon and spaces between them.
      lineTooLong = lineTooLong || field.name_string().size() + field.value().size() > lineLimit;
    }
    if (lineTooLong || count > server_.limits.maxHeaderCount) {
      refuse(431, SyncService::kHeadersTooLarge);
      return;
    }
    // The client is holding its body back until it gets this answer. The head checks come first,
    // so an oversized head is refused before the body is invited.
    if (!parser_->is_done() &&
        beast::iequals(head[http::field::expect], std::string_view("100-continue"))) {
      auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                        head.version());
      http::async_write(
          stream_, *proceed,
          [self = this->shared_from_this(), proceed](const error_code& written, std::size_t) {
            if (!written) {
              self->readBody();
            }
          });
      return;
    }
    readBody();
  }

  void readBody() {
    // A request without a body is complete after its head, and there is nothing more to read.
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](const error_code& error, std::size_t) {
                       if (error) {
                         self->readFailed(error);
                       } else {
                         self->dispatch();
                       }
                     });
  }

  void readFailed(const error_code& error) {
    // The buffer has a fixed maximum, so a head that does not fit can show up as a buffer error
    // instead of the header limit.
    if (error == http::error::header_limit || error == asio::error::no_buffer_space ||
        error == http::error::buffer_overflow) {
      refuse(431, SyncService::kHeadersTooLarge);
    } else if (error == http::error::body_limit) {
      // Tells finish() to allow for much more unread data, since the client may still be sending.
      bodyRefused_ = true;
      refuse(413, SyncService::kBodyTooLarge);
    } else if (error.category() == http::make_error_code(http::error::bad_target).category() &&
               !isTimeoutOrClosed(error)) {
      refuse(400, SyncService::kUnreadableRequest);
    }
    // A timeout or a closed connection: nothing to answer.
  }

  void dispatch() {
    // Moves the message out of the parser, which is then dropped. From here on the request lives
    // in the local copy.
    auto message = parser_->release();
    parser_.reset();
    keepAlive_ = message.keep_alive();
    version_ = message.version();
    const auto start = Clock::now();

    Request request;
    request.method = std::string(message.method_string());
    const std::string_view target = message.target();
    const std::size_t question = target.find('?');
    // The query is cut off before decoding, so an escaped "%3F" stays in the path. A '+' in the
    // path stays a plus.
    request.path = percentDecode(target.substr(0, question), false);
    if (question != std::string_view::npos) {
      request.query = parseQuery(target.substr(question + 1));
    }
    for (const auto& field : message) {
      // Header names are stored in lower case, as the lookups below expect.
      request.headers.emplace(lowerAscii(field.name_string()), std::string(field.value()));
    }
    request.authorization = request.header("authorization");
    request.remoteAddress =
        clientAddress(peer_, request.header("x-forwarded-for"), server_.limits.trustedProxies);
    request.body = std::move(message.body());
    if (isMultipartForm(request.header("content-type"))) {
      auto parts = parseMultipartForm(request.header("content-type"), request.body);
      if (!parts) {
        method_ = request.method;
        path_ = request.path;
        // The body was read whole, so the connection is at the start of the next request and can
        // stay open.
        refuse(400, SyncService::kUnreadableForm, false);
        return;
      }
      request.isForm = true;
      request.form = std::move(*parts);
      request.body.clear();
    }

    const auto lane = SyncService::laneOf(request.method, request.path);
    if (lane == SyncService::Lane::Voice &&
        server_.voiceWaiting.fetch_add(1) >= server_.limits.maxVoiceBacklog) {
      server_.voiceWaiting.fetch_sub(1);
      method_ = request.method;
      path_ = request.path;
      Reply busy{503, Json{{"message", SyncService::kUnavailable}}, {{"Retry-After", "30"}}};
      answer(std::move(busy), std::nullopt);
      return;
    }
    if (lane == SyncService::Lane::Quick) {
      // Answered here, on the connection's own loop: a quick request
      // waits on nothing but the database.
      method_ = request.method;
      path_ = request.path;
      answer(server_.service.handle(request), start);
      return;
    }
    auto& pool = lane == SyncService::Lane::Voice ? server_.voice : server_.password;
    // The task owns the request and keeps the connection alive. It must not touch the stream or
    // the fields of the connection, which belong to the loop.
    asio::post(pool, [self = this->shared_from_this(), request = std::move(request), lane,
                      start]() mutable {
      if (lane == SyncService::Lane::Voice) {
        // Given back when the work begins, not when it ends, so the limit applies to the queue
        // alone.
        self->server_.voiceWaiting.fetch_sub(1);
      }
      Reply reply = self->server_.service.handle(request);
      // Returns to the connection's own loop, whose single thread makes locks around its fields
      // unnecessary.
      asio::post(self->stream_.get_executor(),
                 [self, reply = std::move(reply), method = std::move(request.method),
                  path = std::move(request.path), start]() mutable {
                   self->method_ = std::move(method);
                   self->path_ = std::move(path);
                   self->answer(std::move(reply), start);
                 });
    });
  }

  // An answer the connection makes itself, after which it closes (unless
  // the request was read whole and may be followed by another).
  void refuse(int status, const char* message, bool close = true) {
    if (close) {
      // After a failed read the position in the stream is unknown, so no further request can be
      // read. The flag may still be true from an earlier request.
      keepAlive_ = false;
    }
    // Before dispatch the method is known only to the parser; the path is left empty in the log.
    if (method_.empty() && parser_) {
      method_ = std::string(parser_->get().method_string());
    }
    answer(Reply{status, Json{{"message", message}}}, std::nullopt);
  }

  void answer(Reply reply, std::optional<Clock::time_point> start) {
    auto response = std::make_shared<http::response<http::string_body>>();
    // Answers HTTP/1.0 with 1.0 and anything else with 1.1.
    response->version(version_ == 10 ? 10 : 11);
    response->result(static_cast<unsigned>(reply.status));
    response->set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : reply.headers) {
      response->insert(name, value);  // a header may repeat (Set-Cookie)
    }
    if (reply.status == 401) {
      response->set(http::field::www_authenticate, "Bearer");
    }
    response->body() = reply.serialized();
    response->keep_alive(keepAlive_);
    // Sets Content-Length from the body, so it must follow the assignment of the body.
    response->prepare_payload();
    // Logged before the write, so the line appears even if the client is gone. The fields are
    // cleared at once to keep them out of the next request's line.
    server_.logAnswer(method_, path_, reply.status, start);
    method_.clear();
    path_.clear();
    lowest().expires_after(server_.limits.writeTime);
    http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response](const error_code& error, std::size_t) {
          if (error) {
            return;
          }
          if (self->keepAlive_) {
            // Between requests the idle time applies, not the time for the first byte.
            self->awaitRequest(self->server_.limits.idleTime);
          } else {
            self->finish();
          }
        });
  }

  // Ends the connection after an answer. What the client still sends is
  // read and dropped for a moment, so that closing with unread bytes does
  // not reset the connection before the client has read the answer: after
  // a body refused as too large, a few times the largest body (the client
  // may well be uploading it still), otherwise no more than one request
  // head.
  void finish() {
    // One deadline for the whole ending: it is not renewed per read, so draining stops after two
    // seconds even if data keeps coming.
    lowest().expires_after(std::chrono::seconds(2));
    if constexpr (kSecure) {
      stream_.async_shutdown([self = this->shared_from_this()](const error_code&) {});
    } else {
      error_code ignored;
      // Closes the sending side only, which lets the client see the end of the answer while its
      // remaining bytes are still read.
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      const HttpLimits& limits = server_.limits;
      // With a 1024 KiB body limit and a 64 KiB head limit, a refused body allows 4 * (1024 + 64)
      // = 4352 KiB.
      drainLeft_ =
          bodyRefused_ ? 4 * (limits.maxBodyBytes + limits.maxHeaderBytes) : limits.maxHeaderBytes;
      drain();
    }
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(
        buffer_.prepare(64 * 1024),
        [self = this->shared_from_this()](const error_code& error, std::size_t read) {
          // Stops at the end of the stream, at the timeout or when the allowance is used up; then
          // nothing holds the connection any more and it closes.
          if (!error && read < self->drainLeft_) {
            self->drainLeft_ -= read;
            self->drain();
          }
        });
  }

  HttpServer::Impl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const std::string peer_;
  const bool countedPerAddress_;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  bool bodyRefused_ = false;
  std::size_t drainLeft_ = 0;
  // The request being answered, for the log.
  std::string method_;
  std::string path_;
};

}  // namespace

void HttpServer::Impl::accept() {
  asio::io_context& loop = *loops[nextLoop];
  // Takes the loops in turn: with three of them the sockets go to 0, 1, 2, 0 and so on.
  nextLoop = (nextLoop + 1) % loops.size();
  // The socket is tied to the chosen loop, while this handler runs on the acceptor's loop. That is
  // why nextLoop needs no lock.
  acceptor.async_accept(loop, [this](const error_code& error, tcp::socket socket) {
    if (error) {
      // A closed acceptor means the server is ending, so no new accept is started.
      if (!acceptor.is_open()) {
        return;
      }
      // Out of file descriptors, most likely: the connections open now
      // will end in their time.
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](const error_code&) { accept(); });
      return;
    }
    serve(std::move(socket));
    accept();
  });
}

void HttpServer::Impl::serve(tcp::socket socket) {
  error_code error;
  // The client may have left already, in which case there is no address to count and the socket is
  // simply closed.
  const auto endpoint = socket.remote_endpoint(error);
  if (error) {
    return;
  }
  std::string peer = addressText(endpoint.address());
  const bool perAddress = !isTrustedProxy(peer);
  // From here the count must be given back. Only an admitted socket reaches a connection object,
  // whose destructor does it.
  if (!admit(peer, perAddress)) {
    if (ssl) {
      return;  // no TLS handshake for a refused connection
    }
    // The socket moves to shared ownership so that it stays open until the refusal is written.
    auto refused = std::make_shared<tcp::socket>(std::move(socket));
    asio::async_write(*refused, asio::buffer(tooManyConnections),
                      [refused](const error_code&, std::size_t) {
                        error_code ignored;
                        refused->shutdown(tcp::socket::shutdown_both, ignored);
                      });
    return;
  }
  // Answers go out as headers then body: without this, Nagle's algorithm
  // holds the body until the client's delayed acknowledgement (~40 ms).
  socket.set_option(tcp::no_delay(true), error);
  if (ssl) {
    // The connection is held by no one but its own handlers; start() begins the first operation,
    // which takes a reference before the temporary pointer goes.
    std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
        *this, beast::ssl_stream<beast::tcp_stream>(std::move(socket), *ssl), std::move(peer),
        perAddress)
        ->start();
  } else {
    std::make_shared<Connection<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)),
                                                    std::move(peer), perAddress)
        ->start();
  }
}

HttpServer::HttpServer(SyncService& service, const std::optional<TlsFiles>& tls, Log log,
                       std::size_t workers, HttpLimits limits)
    : impl_(std::make_unique<Impl>(service, tls, std::move(log), workers, std::move(limits))) {}

HttpServer::~HttpServer() = default;

std::size_t HttpServer::defaultWorkers() {
  const unsigned processors = std::thread::hardware_concurrency();
  // One processor is left free, with a floor of 8: 4 processors give 8, 16 give 15. An unknown
  // count is reported as 0 and also gives 8.
  return std::max<std::size_t>(8, processors > 0 ? processors - 1 : 0);
}

bool HttpServer::isLoopback(const std::string& host) {
  // Literal addresses only: a name could resolve anywhere.
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // The first byte decides, so the whole 127 block counts. ntohl puts that byte on top whatever
    // the machine's byte order.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

int HttpServer::bind(const std::string& host, int port) {
  // Without TLS even "localhost" is refused here, since it is a name and not a literal address.
  if (!impl_->ssl && !isLoopback(host)) {
    throw std::runtime_error(
        "plain HTTP is served on loopback addresses only; give --tls-cert "
        "and --tls-key to listen on " +
        host);
  }
  const std::string shown = host + ":" + std::to_string(port);
  error_code error;
  tcp::resolver resolver(*impl_->loops.front());
  const auto found = resolver.resolve(
      host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error || found.empty()) {
    throw std::runtime_error("cannot listen on " + (port == 0 ? host : shown));
  }
  // Only the first address found is used; a name with several does not listen on the others.
  const tcp::endpoint endpoint = found.begin()->endpoint();
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  // Each step runs only if the one before it succeeded, so a single check at the end covers all of
  // them.
  if (!error) {
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
  }
  if (!error) {
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    acceptor.close(error);
    throw std::runtime_error("cannot listen on " + (port == 0 ? host : shown));
  }
  // With port 0 the system picks a free one, and this is how the caller learns it.
  return acceptor.local_endpoint().port();
}

bool HttpServer::run() {
  // The acceptor is open only after a successful bind.
  if (!impl_->acceptor.is_open()) {
    return false;
  }
  // A loop without connections yet still waits for them.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  for (const auto& loop : impl_->loops) {
    idle.push_back(asio::make_work_guard(*loop));
  }
  impl_->accept();
  // Set before the loops turn, which is enough for waiting clients: the socket has been listening
  // since bind, so the system queues their connections.
  impl_->running = true;
  std::atomic<bool> failed{false};
  const auto serve = [&](asio::io_context& loop) {
    try {
      loop.run();
    } catch (const std::exception&) {
      failed = true;
      // One failed loop stops the others too; otherwise the joins below would wait for loops that
      // have no reason to end.
      for (const auto& each : impl_->loops) {
        each->stop();
      }
    }
  };
  std::vector<std::thread> others;
  // Starts at 1 because the calling thread runs the first loop itself.
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    others.emplace_back(serve, std::ref(*impl_->loops[i]));
  }
  serve(*impl_->loops.front());
  for (std::thread& other : others) {
    other.join();
  }
  impl_->running = false;
  // False means a handler threw; a normal stop gives true.
  return !failed;
}

void HttpServer::stop() {
  // Requests still being answered finish before the server goes; those
  // waiting on an outside program are ended now rather than at their time
  // limit.
  impl_->service.shutDown();
  asio::post(*impl_->loops.front(), [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  for (const auto& loop : impl_->loops) {
    // Each loop ends after the handler it is running. Handlers still queued are not run but
    // destroyed with the loop, which releases their connections.
    loop->stop();
  }
}

void HttpServer::waitUntilReady(std::chrono::milliseconds limit) const {
  const auto until = Clock::now() + limit;
  // Polls the flag every millisecond and gives up after `limit`. Once run() has returned the flag
  // is false again, so a later call waits its full time and throws.
  while (!impl_->running) {
    if (Clock::now() >= until) {
      throw std::runtime_error("the server did not start accepting connections in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::pair<std::string, int> parseListenAddress(const std::string& text) {
  std::string host;
  std::string port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port. In
  // "[HOST]:8080" the "]:" is at 5, so the host is 4 characters from 1 and the port starts at 7.
  if (text.starts_with("[")) {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      throw std::invalid_argument("expected [HOST]:PORT");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon separates the port, and an empty host is refused.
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
  // Comparing the used length catches trailing text: "80x" converts to 80 but uses 2 of 3
  // characters.
  if (port.empty() || used != port.size() || number < 0 || number > 65535) {
    throw std::invalid_argument("the port must be a number from 0 to 65535");
  }
  return {host, number};
}

}  // namespace korvel::server
