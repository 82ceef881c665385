#include "report/HttpServer.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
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

const char *reasonPhrase(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 400:
    return "Bad Request";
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
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (response.status == 405) {
    text += "Allow: GET, HEAD\r\n";
  }
  text += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (withBody) {
    text += response.body;
  }
  return text;
}

HttpServer::Response plain(int status) {
  return {status, "text/plain; charset=utf-8",
          std::string(reasonPhrase(status)) + "\n"};
}

// One connection: the request's head as it comes, then the response as it
// goes.
struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string in, out;
  size_t sent = 0;
  bool writing = false;
  // Where it stands in the list of those reading, or of those writing,
  // oldest first.
  std::list<int>::iterator waiting;
};

} // namespace

std::unique_ptr<HttpServer>
HttpServer::listen(const std::string &host, int port,
                   std::map<std::string, Handler> handlers, std::string *err,
                   std::function<void()> tick) {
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
  std::unique_ptr<HttpServer> server(new HttpServer());
  server->handlers_ = std::move(handlers);
  server->tick_ = std::move(tick);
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
  server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  return server;
}

HttpServer::~HttpServer() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)write(stopFd_, &one, sizeof one);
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
  auto drop = [&](int fd) {
    auto found = connections.find(fd);
    if (found == connections.end()) {
      return;
    }
    (found->second.writing ? writing : reading).erase(found->second.waiting);
    close(fd);
    connections.erase(found);
  };
  auto respond = [&](Connection &c, const Response &response, bool withBody) {
    reading.erase(c.waiting);
    c.waiting = writing.insert(writing.end(), c.fd);
    c.deadline = Clock::now() + kRequestTimeout;
    c.writing = true;
    c.out = responseText(response, withBody);
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.fd = c.fd;
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &event);
  };
  auto answer = [&](Connection &c) {
    const size_t lineEnd = c.in.find("\r\n");
    const std::string line = c.in.substr(0, lineEnd);
    const size_t space = line.find(' ');
    const size_t secondSpace =
        space == std::string::npos ? space : line.find(' ', space + 1);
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
    const auto handler = handlers_.find(path);
    if (handler == handlers_.end()) {
      respond(c, plain(404), method == "GET");
      return;
    }
    respond(c, handler->second(), method == "GET");
  };
  auto accepted = [&](int fd) {
    if (connections.size() >= kMaxConnections && !reading.empty()) {
      drop(reading.front());
    }
    Connection &c = connections[fd];
    c.fd = fd;
    c.deadline = Clock::now() + kRequestTimeout;
    c.waiting = reading.insert(reading.end(), fd);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
  };
  auto readFrom = [&](Connection &c) {
    char buffer[4096];
    while (true) {
      const ssize_t n = read(c.fd, buffer, sizeof buffer);
      if (n > 0) {
        c.in.append(buffer, static_cast<size_t>(n));
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos ? c.in.size() > kMaxRequestBytes
                                     : end + 4 > kMaxRequestBytes) {
          respond(c, plain(431), true);
          return;
        }
        if (end != std::string::npos) {
          answer(c);
          return;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      drop(c.fd); // the client closed, or the connection failed
      return;
    }
  };
  auto writeTo = [&](Connection &c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                             MSG_NOSIGNAL);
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
    const int n = epoll_wait(epollFd_, events, 64, kWaitMs);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stopFd_) {
        for (auto &[open, c] : connections) {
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
      if (found == connections.end()) {
        continue;
      }
      Connection &c = found->second;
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
      respond(c, plain(408), true);
      writeTo(c);
    }
  }
}
