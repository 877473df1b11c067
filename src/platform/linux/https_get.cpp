#include "platform/https_get.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <mutex>

namespace platform {

namespace {

struct Body {
  CURL* handle = nullptr;
  std::string bytes;
  std::size_t limit = 0;
  bool too_large = false;
  bool not_ok = false;  // the answer's status is not 200: its body is not read
  std::chrono::milliseconds answer_timeout{};
  std::chrono::milliseconds body_timeout{};
  std::optional<std::chrono::steady_clock::time_point> request_sent;
  std::optional<std::chrono::steady_clock::time_point> answer_started;
  bool too_slow = false;
};

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  if (!body->answer_started) body->answer_started = std::chrono::steady_clock::now();
  return size * count;
}

// Ends the exchange once the answer is slower than its limits: its start
// within the answer limit of the request, its body within the body limit of
// that start.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* body = static_cast<Body*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (body->answer_started) {
    if (now - *body->answer_started > body->body_timeout) {
      body->too_slow = true;
      return 1;
    }
    return 0;
  }
  if (!body->request_sent) {
    curl_off_t sent_at = 0;  // microseconds from the start; 0 until the request is on its way
    if (curl_easy_getinfo(body->handle, CURLINFO_PRETRANSFER_TIME_T, &sent_at) == CURLE_OK && sent_at > 0)
      body->request_sent = now;
    return 0;
  }
  if (now - *body->request_sent > body->answer_timeout) {
    body->too_slow = true;
    return 1;
  }
  return 0;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  // The status decides before any byte of the body is looked at.
  long status = 0;
  if (curl_easy_getinfo(body->handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
    body->not_ok = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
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
  body.handle = h;
  body.limit = request.limits.max_body_bytes;
  body.answer_timeout = request.limits.phase_timeout;
  body.body_timeout = request.limits.body_timeout;
  easy.headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  // Name resolution and connection have a phase each; curl bounds the two
  // together. The wait for the answer and its body have their own limits
  // (on_progress) and the exchange no total one.
  const long connect_ms = static_cast<long>((request.limits.phase_timeout * 2).count());
  const long stall_s = static_cast<long>((request.limits.phase_timeout.count() + 999) / 1000);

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
  ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) == CURLE_OK;
  // A stalled answer: fewer than one byte a second for the phase limit.
  ok = ok && curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_s) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.limits.read_piece_bytes)) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERDATA, &body) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFODATA, &body) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  if (request.ca_file) ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str()) == CURLE_OK;
  if (!ok) return std::unexpected(HttpsGetFailure::Network);

  const CURLcode result = curl_easy_perform(h);
  // The status first: a redirect or an error is a network failure, however
  // long its body.
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200 || body.not_ok)
    return std::unexpected(HttpsGetFailure::Network);
  if (body.too_slow) return std::unexpected(HttpsGetFailure::Network);
  if (body.too_large) return std::unexpected(HttpsGetFailure::TooLarge);
  if (result != CURLE_OK) return std::unexpected(HttpsGetFailure::Network);
  return std::move(body.bytes);
}

}  // namespace platform
