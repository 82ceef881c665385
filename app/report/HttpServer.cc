/*
 * Serves HTTP, over TLS if a certificate is given, from one thread around a single epoll loop.
 * listen() opens the descriptors and starts the thread last; the destructor wakes it through an
 * eventfd and joins it. Inside run() a connection moves one way: accepted, handshaken if TLS, read
 * up to the blank line, answered, written, dropped. The connection map and the two waiting lists
 * belong to that thread and must change together, since a listed descriptor is expected in the
 * map. Handlers, the authorize check and the tick run there too, so a slow one delays every
 * client.
 */
#include "report/HttpServer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process/StopSignals.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for events lasts before the timeouts are looked at.
const int kWaitMs = 250;
const int kListenBacklog = 512;

// A status a handler newly returns needs a case here, as an unlisted one goes out with the phrase
// of 500.
const char *reasonPhrase(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 408:
    return "Request Timeout";
  case 431:
    return "Request Header Fields Too Large";
  default:
    return "Internal Server Error";
  }
}

std::string responseText(const HttpServer::Response &response, bool withBody) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     reasonPhrase(response.status) + "\r\n";
  text += "Content-Type: " + response.contentType + "\r\n";
  // The length is that of the body even when `withBody` is false, so HEAD reports what GET would
  // send.
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (response.status == 405) {
    text += "Allow: GET, HEAD\r\n";
  }
  if (response.status == 401) {
    text += "WWW-Authenticate: Basic realm=\"packet-consumer\", "
            "charset=\"UTF-8\"\r\n";
  }
  // The empty line that ends the head is part of this text, so any further header has to be added
  // above it.
  text += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
          "Connection: close\r\n\r\n";
  if (withBody) {
    text += response.body;
  }
  return text;
}

HttpServer::Response plain(int status) {
  return {status, "text/plain; charset=utf-8",
          std::string(reasonPhrase(status)) + "\n"};
}

// The value of header `name` (lower case) in a request's head, or empty.
std::string headerValue(const std::string &head, const std::string &name) {
  // Starts at the end of the request line and goes from one line break to the next. In "GET /
  // HTTP/1.1" followed by "Authorization: Basic x", `at` is 14, the header starts at 16 and its
  // colon stands at 13, the length of "authorization"; only then is the name lowered and compared.
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size()) {
      std::string key = line.substr(0, colon);
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (key == name) {
        const size_t value = line.find_first_not_of(" \t", colon + 1);
        return value == std::string::npos ? "" : line.substr(value);
      }
    }
    at = end;
  }
  return "";
}

// SSL_free leaves the socket open, because SSL_set_fd does not hand over its ownership; whoever
// resets the pointer closes the descriptor as well.
struct SslFree {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};

// One connection: the TLS handshake if any, the request's head as it
// comes, then the response as it goes.
struct Connection {
  int fd = -1;
  std::unique_ptr<SSL, SslFree> ssl; // null: plain HTTP
  bool handshaken = false;
  Clock::time_point deadline;
  // `in` collects the request until its head is whole; `out` is set once by respond(), and `sent`
  // counts how much of it has gone.
  std::string in, out;
  size_t sent = 0;
  // Tells which of the two lists `waiting` points into, and whether an event leads to writeTo() or
  // readFrom().
  bool writing = false;
  // Where it stands in the list of those reading, or of those writing,
  // oldest first.
  std::list<int>::iterator waiting;
};

// The outcome of one read or write on a connection.
enum class Io { Done, Again, Closed };

// What OpenSSL's call asks for next: the events to wait for, or none when
// the connection is over.
Io sslOutcome(SSL *ssl, int result, uint32_t *events) {
  // `result` must come from the call just made on this `ssl`. A read may have to wait for
  // writability and a write for readability, as TLS exchanges messages of its own, so the caller
  // takes the events from here.
  switch (SSL_get_error(ssl, result)) {
  case SSL_ERROR_WANT_READ:
    *events = EPOLLIN;
    return Io::Again;
  case SSL_ERROR_WANT_WRITE:
    *events = EPOLLOUT;
    return Io::Again;
  default:
    // OpenSSL's error queue belongs to the thread, not to the connection: an entry left behind
    // would spoil SSL_get_error for the next connection served.
    ERR_clear_error();
    return Io::Closed;
  }
}

std::string sslError(const std::string &what) {
  // Takes the oldest queued error, then empties the queue so that a later message cannot pick up a
  // leftover.
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown reason";
  if (code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  ERR_clear_error();
  return what + ": " + text;
}

std::shared_ptr<SSL_CTX> tlsContext(const HttpServer::Security &security,
                                    std::string *err) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()),
                                   SSL_CTX_free);
  if (!context) {
    *err = sslError("cannot set up TLS");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // With partial writes SSL_write returns after a record instead of holding out for the whole
  // response, which lets `sent` advance piece by piece.
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                      SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(context.get(),
                                         security.certFile.c_str()) != 1) {
    *err = sslError("cannot use the certificate " + security.certFile);
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(context.get(), security.keyFile.c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    *err = sslError("cannot use the key " + security.keyFile);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(context.get()) != 1) {
    *err = sslError("the key " + security.keyFile +
                    " does not match the certificate " + security.certFile);
    return nullptr;
  }
  return context;
}

} // namespace

std::unique_ptr<HttpServer> HttpServer::listen(
    const std::string &host, int port, std::map<std::string, Handler> handlers,
    const Security &security, std::string *err, std::function<void()> tick) {
  auto failed = [err](const std::string &what) {
    *err = what + ": " + std::strerror(errno);
    return nullptr;
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    *err = "not an IPv4 address: " + host;
    return nullptr;
  }
  // From here on an early return destroys the half-built server, and its destructor closes
  // whichever descriptors are already open.
  std::unique_ptr<HttpServer> server(new HttpServer());
  server->handlers_ = std::move(handlers);
  server->tick_ = std::move(tick);
  server->authorize_ = security.authorize;
  if (!security.certFile.empty()) {
    server->tls_ = tlsContext(security, err);
    if (!server->tls_) {
      return nullptr;
    }
  }
  server->listenFd_ =
      socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (server->listenFd_ < 0) {
    return failed("cannot open a socket");
  }
  const int on = 1;
  setsockopt(server->listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(server->listenFd_, reinterpret_cast<sockaddr *>(&address),
           sizeof address) != 0) {
    return failed("cannot bind " + host + ":" + std::to_string(port));
  }
  if (::listen(server->listenFd_, kListenBacklog) != 0) {
    return failed("cannot listen");
  }
  // Reads the address back because port 0 lets the system choose; port() then gives the real
  // number.
  socklen_t length = sizeof address;
  getsockname(server->listenFd_, reinterpret_cast<sockaddr *>(&address),
              &length);
  server->port_ = ntohs(address.sin_port);
  server->epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  server->stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (server->epollFd_ < 0 || server->stopFd_ < 0) {
    return failed("cannot wait for connections");
  }
  for (int fd : {server->listenFd_, server->stopFd_}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(server->epollFd_, EPOLL_CTL_ADD, fd, &event);
  }
  // The thread starts with the stop signals blocked: their handler runs on
  // the main thread.
  const StopSignalsBlocked blocked;
  // Comes last, since run() reads the handlers, descriptors and TLS context without a lock. The
  // raw pointer stays valid because the destructor joins the thread, and `blocked` restores the
  // caller's signal mask on return.
  server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  return server;
}

HttpServer::~HttpServer() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)write(stopFd_, &one, sizeof one);
    // The join has to precede the closes below, or the loop could wait on a descriptor that is
    // already closed. After a failed listen() there is no thread, and only the closes happen.
    thread_.join();
  }
  for (int fd : {listenFd_, epollFd_, stopFd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void HttpServer::run() {
  std::unordered_map<int, Connection> connections;
  // Oldest first, each with its deadline: those reading their request, and
  // those writing their response, which a client that reads nothing cannot
  // hold open for longer than kRequestTimeout either.
  std::list<int> reading, writing;
  auto waitFor = [this](const Connection &c, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = c.fd;
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &event);
  };
  // Takes the descriptor by value, because callers pass reading.front(), whose list node is erased
  // here before the number is last used. Any reference to the connection is dead afterwards, so
  // callers return or look it up anew.
  auto drop = [&](int fd) {
    auto found = connections.find(fd);
    if (found == connections.end()) {
      return;
    }
    Connection &c = found->second;
    (c.writing ? writing : reading).erase(c.waiting);
    // SSL_shutdown may only be called once the handshake is complete.
    if (c.ssl && c.handshaken) {
      SSL_shutdown(c.ssl.get()); // best effort: the close follows
    }
    c.ssl.reset();
    close(fd);
    connections.erase(found);
  };
  // Expects a connection that is still in `reading`. It sends nothing itself: it queues the text
  // and asks for writability, and the loop calls writeTo(). Each list is appended to with the
  // current time plus the same timeout, so its front always expires first.
  auto respond = [&](Connection &c, const Response &response, bool withBody) {
    reading.erase(c.waiting);
    c.waiting = writing.insert(writing.end(), c.fd);
    c.deadline = Clock::now() + kRequestTimeout;
    c.writing = true;
    c.out = responseText(response, withBody);
    waitFor(c, EPOLLOUT);
  };
  auto answer = [&](Connection &c) {
    const size_t lineEnd = c.in.find("\r\n");
    const std::string line = c.in.substr(0, lineEnd);
    const size_t space = line.find(' ');
    const size_t secondSpace =
        space == std::string::npos ? space : line.find(' ', space + 1);
    // For "GET /metrics?x=1 HTTP/1.1" the spaces stand at 3 and 16, the path is the 12 characters
    // from 4 on, and cutting at '?' leaves "/metrics".
    if (secondSpace == std::string::npos ||
        line.compare(secondSpace + 1, 7, "HTTP/1.") != 0) {
      respond(c, plain(400), true);
      return;
    }
    const std::string method = line.substr(0, space);
    std::string path = line.substr(space + 1, secondSpace - space - 1);
    path = path.substr(0, path.find('?'));
    if (method != "GET" && method != "HEAD") {
      respond(c, plain(405), true);
      return;
    }
    // Checked before the path is looked up, so a refused request gets 401 whether or not the path
    // is served.
    if (authorize_ && !authorize_(headerValue(c.in, "authorization"))) {
      respond(c, plain(401), method == "GET");
      return;
    }
    const auto handler = handlers_.find(path);
    if (handler == handlers_.end()) {
      respond(c, plain(404), method == "GET");
      return;
    }
    // HEAD runs the handler too, as the length of the body is needed for the head.
    respond(c, handler->second(), method == "GET");
  };
  auto accepted = [&](int fd) {
    // At 1024 open connections the oldest reader goes and the count returns to 1024 with the new
    // one. Connections being written to are not closed for room; if there are only those, the new
    // one is still taken.
    if (connections.size() >= kMaxConnections && !reading.empty()) {
      drop(reading.front());
    }
    Connection &c = connections[fd];
    c.fd = fd;
    c.deadline = Clock::now() + kRequestTimeout;
    // Has to be set before the TLS setup below, whose failure path calls drop(), which erases this
    // list entry.
    c.waiting = reading.insert(reading.end(), fd);
    if (tls_) {
      c.ssl.reset(SSL_new(tls_.get()));
      if (!c.ssl || SSL_set_fd(c.ssl.get(), fd) != 1) {
        drop(fd);
        return;
      }
      SSL_set_accept_state(c.ssl.get());
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
  };
  // One read into `buffer`: its bytes, or what to wait for.
  auto readSome = [&](Connection &c, char *buffer, size_t size, size_t *got) {
    if (c.ssl) {
      const int n = SSL_read(c.ssl.get(), buffer, static_cast<int>(size));
      if (n > 0) {
        *got = static_cast<size_t>(n);
        return Io::Done;
      }
      uint32_t events = EPOLLIN;
      const Io io = sslOutcome(c.ssl.get(), n, &events);
      if (io == Io::Again) {
        waitFor(c, events);
      }
      return io;
    }
    const ssize_t n = read(c.fd, buffer, size);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return Io::Done;
    }
    // An interrupted read can count as "again" because epoll is level-triggered here and reports
    // the waiting bytes once more.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return Io::Again;
    }
    return Io::Closed; // the client closed, or the connection failed
  };
  // False means that the connection is waiting or already dropped, so the caller must not touch
  // it. On true, readFrom() reads on at once.
  auto handshake = [&](Connection &c) {
    const int result = SSL_do_handshake(c.ssl.get());
    if (result == 1) {
      c.handshaken = true;
      return true;
    }
    uint32_t events = EPOLLIN;
    if (sslOutcome(c.ssl.get(), result, &events) == Io::Again) {
      waitFor(c, events);
    } else {
      drop(c.fd);
    }
    return false;
  };
  auto readFrom = [&](Connection &c) {
    if (c.ssl && !c.handshaken && !handshake(c)) {
      return;
    }
    char buffer[4096];
    // Reads until nothing is left: OpenSSL may hold decrypted bytes that epoll, which sees only
    // the socket, would not report.
    while (true) {
      size_t got = 0;
      const Io io = readSome(c, buffer, sizeof buffer, &got);
      if (io == Io::Again) {
        return;
      }
      if (io == Io::Closed) {
        drop(c.fd);
        return;
      }
      c.in.append(buffer, got);
      const size_t end = c.in.find("\r\n\r\n");
      // The limit includes the blank line: a head whose blank line starts at 8188 makes 8192 bytes
      // and passes, one at 8189 gets 431. Without a blank line the bytes so far are measured.
      if (end == std::string::npos ? c.in.size() > kMaxRequestBytes
                                   : end + 4 > kMaxRequestBytes) {
        respond(c, plain(431), true);
        return;
      }
      if (end != std::string::npos) {
        answer(c);
        return;
      }
    }
  };
  auto writeTo = [&](Connection &c) {
    while (c.sent < c.out.size()) {
      const size_t left = c.out.size() - c.sent;
      if (c.ssl) {
        const int n = SSL_write(c.ssl.get(), c.out.data() + c.sent,
                                static_cast<int>(left));
        if (n > 0) {
          c.sent += static_cast<size_t>(n);
          continue;
        }
        uint32_t events = EPOLLOUT;
        if (sslOutcome(c.ssl.get(), n, &events) == Io::Again) {
          // `sent` is unchanged, so the next call repeats the write with the same bytes, as
          // OpenSSL requires after an unfinished SSL_write.
          waitFor(c, events);
          return;
        }
        break;
      }
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
      // which would by default end the process.
      const ssize_t n = send(c.fd, c.out.data() + c.sent, left, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    drop(c.fd);
  };
  epoll_event events[64];
  while (true) {
    // When the wait times out or is interrupted no event is handled, but the tick and the
    // deadlines below still get their turn.
    const int n = epoll_wait(epollFd_, events, 64, kWaitMs);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stopFd_) {
        // Closes directly rather than through drop(), which would erase from the map being walked.
        for (auto &[open, c] : connections) {
          c.ssl.reset();
          close(open);
        }
        return;
      }
      if (fd == listenFd_) {
        while (true) {
          const int client = accept4(listenFd_, nullptr, nullptr,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client >= 0) {
            accepted(client);
          } else if (errno == EMFILE || errno == ENFILE) {
            // Out of descriptors: the longest waiting request makes room.
            if (reading.empty()) {
              break;
            }
            drop(reading.front());
          } else if (errno != EINTR) {
            break; // EAGAIN: none left; ECONNABORTED and the like: gone
          }
        }
        continue;
      }
      auto found = connections.find(fd);
      // An earlier event of the same batch may have dropped this connection to make room. If its
      // number was reused meanwhile, the non-blocking read simply finds nothing yet.
      if (found == connections.end()) {
        continue;
      }
      Connection &c = found->second;
      // The connection's state decides, not the event's kind, since a TLS read can be waiting for
      // writability.
      if (c.writing) {
        writeTo(c);
      } else {
        readFrom(c);
      }
    }
    if (tick_) {
      tick_();
    }
    // Requests that have not come whole in time, and responses not taken.
    const Clock::time_point now = Clock::now();
    while (!writing.empty() &&
           connections.at(writing.front()).deadline <= now) {
      drop(writing.front());
    }
    while (!reading.empty() &&
           connections.at(reading.front()).deadline <= now) {
      Connection &c = connections.at(reading.front());
      if (c.ssl && !c.handshaken) {
        drop(c.fd); // no HTTP to answer in yet
        continue;
      }
      // Moves the connection to `writing`, which is what lets this loop advance. The write is
      // tried at once and may drop the connection; what does not fit follows on later events.
      respond(c, plain(408), true);
      writeTo(c);
    }
  }
}
