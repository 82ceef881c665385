/*
 * Reads a web server's YAML settings, a TLS certificate with its key and users with bcrypt hashes,
 * and checks Basic authorization headers against such users. Reading stops at the first problem,
 * with a message that starts with the file's path. Checking a password is slow by design, so
 * BasicAuth remembers the last header that passed and limits how many others it works through in a
 * second.
 */
#include "report/WebConfig.h"

#include <cstring>
#include <filesystem>
#include <set>

#include <crypt.h>
#include <yaml-cpp/yaml.h>

namespace {

bool failed(std::string *err, const std::string &what) {
  *err = what;
  return false;
}

// `file` as written in the configuration at `config`: relative to its
// folder.
std::string besideConfig(const std::string &config, const std::string &file) {
  const std::filesystem::path path(file);
  if (path.is_absolute()) {
    return file;
  }
  // With the configuration at /etc/pc/web.yml, "cert.pem" becomes /etc/pc/cert.pem, whatever the
  // working directory.
  return (std::filesystem::path(config).parent_path() / path).string();
}

// A bcrypt hash is 60 characters: 7 for the prefix and cost, 22 of salt and 31 of hash.
bool isBcrypt(const std::string &hash) {
  return hash.size() == 60 &&
         (hash.rfind("$2a$", 0) == 0 || hash.rfind("$2b$", 0) == 0 ||
          hash.rfind("$2y$", 0) == 0);
}

// Keys of `node` that are not in `known`, if any, for the message.
std::string unknownKey(const YAML::Node &node,
                       const std::set<std::string> &known) {
  for (const auto &pair : node) {
    const std::string key = pair.first.as<std::string>();
    if (!known.count(key)) {
      return key;
    }
  }
  return "";
}

std::string decodeBase64(const std::string &text) {
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    const size_t digit = digits.find(c);
    if (digit == std::string::npos) {
      return "";
    }
    // Each character adds 6 bits, and a byte leaves once 8 are there: "YTpi" gives "a:b". Older
    // bits shifted out at the top have been written already.
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// Whether two strings are equal, in a time that does not depend on where
// they differ.
bool sameBytes(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Differences are gathered to the end, as returning at the first would make the time tell its
  // place.
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

} // namespace

// `config` is filled while reading, so after false it may hold part of the settings and must not
// be used.
bool readWebConfig(const std::string &path, WebConfig *config,
                   std::string *err) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::Exception &e) {
    return failed(err, path + ": " + e.what());
  }
  if (!root.IsMap()) {
    return failed(err, path + ": expected tls_server_config and "
                              "basic_auth_users");
  }
  try {
    if (const std::string key =
            unknownKey(root, {"tls_server_config", "basic_auth_users"});
        !key.empty()) {
      return failed(err, path + ": unknown key " + key);
    }
    if (const YAML::Node tls = root["tls_server_config"]; tls) {
      if (const std::string key = unknownKey(tls, {"cert_file", "key_file"});
          !key.empty()) {
        return failed(err, path + ": unknown key tls_server_config." + key);
      }
      if (!tls["cert_file"] || !tls["key_file"]) {
        return failed(err, path + ": tls_server_config needs cert_file and "
                                  "key_file");
      }
      config->certFile = besideConfig(path, tls["cert_file"].as<std::string>());
      config->keyFile = besideConfig(path, tls["key_file"].as<std::string>());
    }
    if (const YAML::Node users = root["basic_auth_users"]; users) {
      for (const auto &pair : users) {
        const std::string user = pair.first.as<std::string>();
        const std::string hash = pair.second.as<std::string>();
        // allows() splits at the first colon, so a name holding one could never match.
        if (user.empty() || user.find(':') != std::string::npos) {
          return failed(err, path + ": a user name may not be empty or hold "
                                    "\":\"");
        }
        if (!isBcrypt(hash)) {
          return failed(err, path + ": the password of " + user +
                                 " is not a bcrypt hash ($2y$…)");
        }
        config->users[user] = hash;
      }
    }
  } catch (const YAML::Exception &e) {
    return failed(err, path + ": " + e.what());
  }
  return true;
}

bool BasicAuth::allows(const std::string &header) {
  if (header.rfind("Basic ", 0) != 0) {
    return false;
  }
  // Comes before the count, so a client repeating its header uses up no checks.
  if (!passed_.empty() && sameBytes(header, passed_)) {
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - second_ >= std::chrono::seconds(1)) {
    second_ = now;
    checks_ = 0;
  }
  // Counted before decoding, so malformed headers use up checks too; over the limit, even a right
  // password is refused until a new second starts.
  if (++checks_ > kChecksPerSecond) {
    return false;
  }
  const std::string pair = decodeBase64(header.substr(6));
  // Only the first colon separates: "ann:x:y" is user ann with password x:y.
  const size_t colon = pair.find(':');
  if (colon == std::string::npos) {
    return false;
  }
  const auto user = users_.find(pair.substr(0, colon));
  if (user == users_.end()) {
    return false;
  }
  // crypt_r() takes the cost and salt from the stored hash, so a right password reproduces that
  // hash exactly. Its work area must start zeroed.
  crypt_data data{};
  const char *hashed =
      crypt_r(pair.substr(colon + 1).c_str(), user->second.c_str(), &data);
  if (hashed == nullptr || !sameBytes(hashed, user->second)) {
    return false;
  }
  passed_ = header;
  return true;
}
