// One HTTPS GET with a bounded answer, for the update check.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace platform {

struct HttpsGetLimits {
  std::chrono::milliseconds phase_timeout{5000};   // name resolution, connection, the wait for the answer
  std::chrono::milliseconds body_timeout{20000};   // from the answer's headers to its last byte
  std::size_t max_body_bytes = 16384;
  std::size_t read_piece_bytes = 1024;
};

struct HttpsGetRequest {
  std::string url;                       // https only
  std::string user_agent;
  std::optional<std::string> ca_file;    // trust only this CA bundle (tests); otherwise the system's
  HttpsGetLimits limits{};
};

enum class HttpsGetFailure {
  Network,   // no answer, a TLS or protocol failure, a time limit, a status other than 200
  TooLarge,  // the body grew past max_body_bytes
};

// GET over HTTP/1.1 with "Cache-Control: no-cache", redirects not followed,
// certificate and host name always verified; the proxy the environment names.
// Blocks. Returns the body of a 200 answer; another status fails as Network
// before its body is read.
std::expected<std::string, HttpsGetFailure> https_get(const HttpsGetRequest& request);

}  // namespace platform
