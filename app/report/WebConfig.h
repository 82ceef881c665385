// --metrics-config FILE: TLS and basic authentication for the metrics
// address, in the web configuration format of Prometheus's own exporters
// (a subset of it):
//   tls_server_config:
//     cert_file: metrics.crt     # PEM; relative to the file's folder
//     key_file: metrics.key
//   basic_auth_users:
//     prometheus: $2y$10$...     # bcrypt, as htpasswd -B writes it
// Either part may be left out. The file is read once, at start-up, and a
// wrong one refuses the start.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

struct WebConfig {
  // Both empty: plain HTTP.
  std::string certFile, keyFile;
  // By user name: the bcrypt hash of the password.
  std::map<std::string, std::string> users;
};

// The configuration in `path`; false, with `*err` saying what is wrong and
// where, when it cannot be read, is not YAML, holds a key not listed
// above, gives a certificate without its key (or the other way round), or
// a user's hash that is not bcrypt's.
bool readWebConfig(const std::string &path, WebConfig *config,
                   std::string *err);

// Checks a request's Authorization header against the users' bcrypt hashes
// (libxcrypt's crypt_r). A header that passed is remembered, so that each
// scrape does not pay for bcrypt again; at most kChecksPerSecond others are
// checked a second, the rest refused unchecked, so that guesses cannot
// hold up the server.
class BasicAuth {
public:
  static constexpr int kChecksPerSecond = 10;

  explicit BasicAuth(std::map<std::string, std::string> users)
      : users_(std::move(users)) {}

  // Whether `header` (the Authorization header's value, empty when the
  // request had none) names a user with the right password.
  bool allows(const std::string &header);

private:
  std::map<std::string, std::string> users_;
  std::string passed_;
  std::chrono::steady_clock::time_point second_{};
  int checks_ = 0;
};
