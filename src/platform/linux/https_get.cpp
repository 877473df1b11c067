#include "platform/https_get.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <mutex>

namespace platform {

namespace {

struct Body {
  std::string bytes;
  std::size_t limit = 0;
  bool too_large = false;
  std::chrono::milliseconds body_timeout{};
  std::optional<std::chrono::steady_clock::time_point> answer_started;
  bool too_slow = false;
};

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  if (!body->answer_started) body->answer_started = std::chrono::steady_clock::now();
  return size * count;
}

// Ends the exchange once the answer has taken longer than its limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* body = static_cast<Body*>(user);
  if (body->answer_started && std::chrono::steady_clock::now() - *body->answer_started > body->body_timeout) {
    body->too_slow = true;
    return 1;
  }
  return 0;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->bytes.size() + n > body->limit) {
    body->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body->bytes.append(data, n);
  return n;
}

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

}  // namespace

std::expected<std::string, HttpsGetFailure> https_get(const HttpsGetRequest& request) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Easy easy;
  if (easy.handle == nullptr) return std::unexpected(HttpsGetFailure::Network);
  CURL* h = easy.handle;
  Body body;
  body.limit = request.limits.max_body_bytes;
  body.body_timeout = request.limits.body_timeout;
  easy.headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  const long phase_ms = static_cast<long>(request.limits.phase_timeout.count());
  // The body's limit runs from the start of the exchange plus its phases.
  const long total_ms = static_cast<long>((request.limits.phase_timeout * 2 + request.limits.body_timeout).count());

  bool ok = easy.headers != nullptr;
  ok = ok && curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, phase_ms) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms) == CURLE_OK;
  // A stalled answer: fewer than one byte a second for the phase limit.
  ok = ok && curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.phase_timeout.count() / 1000 + 1)) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.limits.read_piece_bytes)) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERDATA, &body) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFODATA, &body) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limits.max_body_bytes)) == CURLE_OK;
  if (request.ca_file) ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str()) == CURLE_OK;
  if (!ok) return std::unexpected(HttpsGetFailure::Network);

  const CURLcode result = curl_easy_perform(h);
  if (body.too_slow) return std::unexpected(HttpsGetFailure::Network);
  if (body.too_large || result == CURLE_FILESIZE_EXCEEDED) return std::unexpected(HttpsGetFailure::TooLarge);
  if (result != CURLE_OK) return std::unexpected(HttpsGetFailure::Network);
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
    return std::unexpected(HttpsGetFailure::Network);
  return std::move(body.bytes);
}

}  // namespace platform
