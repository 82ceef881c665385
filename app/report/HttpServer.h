// A small HTTP/1.1 server for the metrics, on a thread of its own and driven
// by epoll: a connection is a few hundred bytes of state, never a thread, so
// no client (idle, slow, or sending garbage) holds up another's request. It
// answers GET and HEAD of the paths it serves, one request a connection
// (Connection: close), each as soon as the request's head has come whole:
//   - a request whose head is not whole within kRequestTimeout, or is larger
//     than kMaxRequestBytes, is closed (408, 431);
//   - past kMaxConnections at once, the connection that has waited longest
//     for its request is closed to make room, so a flood of new connections
//     delays a request by at most the time kMaxConnections newer ones take
//     to arrive, and never fills the listening backlog;
//   - other methods get 405, other paths 404, a malformed request 400.
// With a certificate and key it speaks TLS (1.2 and later, OpenSSL) on the
// same terms, the handshake within the request's time; with an
// `authorize` check, a request it refuses gets 401.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

class HttpServer {
public:
  static constexpr size_t kMaxConnections = 1024;
  static constexpr size_t kMaxRequestBytes = 8192;
  static constexpr std::chrono::milliseconds kRequestTimeout{10000};

  struct Response {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
  };
  // What a path answers; called on the server's thread.
  using Handler = std::function<Response()>;

  struct Security {
    // PEM files; both empty for plain HTTP.
    std::string certFile, keyFile;
    // Whether a request with this Authorization header (empty: none) may
    // be answered; null for no authentication.
    std::function<bool(const std::string &authorization)> authorize;
  };

  // Serving `handlers` (by path, without the query) on host:port (an IPv4
  // address) from now on, and calling `tick` (if any) on the server's
  // thread at least every 250 ms; null, with `*err` set to what failed and
  // why, when the port cannot be had or the certificate and key cannot be
  // used.
  static std::unique_ptr<HttpServer>
  listen(const std::string &host, int port,
         std::map<std::string, Handler> handlers, const Security &security,
         std::string *err, std::function<void()> tick = nullptr);
  // Returns once the thread has stopped and every connection is closed.
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // The port listened on (the one given, or the one the system chose for 0).
  int port() const { return port_; }

private:
  HttpServer() = default;
  void run();

  std::map<std::string, Handler> handlers_;
  std::function<void()> tick_;
  std::function<bool(const std::string &)> authorize_;
  std::shared_ptr<struct ssl_ctx_st> tls_; // null: plain HTTP
  int listenFd_ = -1, epollFd_ = -1, stopFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};
