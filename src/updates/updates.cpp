#include "updates/updates.hpp"

#include "runtime/version.hpp"

namespace updates {

namespace {

std::expected<std::uint32_t, std::string> parse_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::unexpected(std::string(kNotValid));
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kNotValid));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::unexpected(std::string(kNotValid));
  }
  return static_cast<std::uint32_t>(value);
}

std::string user_agent() { return "Wickerfrond/" + std::string(runtime::APP_VERSION); }

}  // namespace

std::string product_page_url() { return "https://" + std::string(maker_host()) + "/wickerfrond/"; }

std::string feedback_page_url() { return "https://" + std::string(maker_host()) + "/wickerfrond-feedback/"; }

std::expected<Version, std::string> parse_version(std::string_view text) {
  std::uint32_t parts[3]{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = text.find('.');
    if (count == 3) return std::unexpected(std::string(kNotValid));
    auto piece = parse_piece(text.substr(0, dot));
    if (!piece) return std::unexpected(piece.error());
    parts[count++] = *piece;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3) return std::unexpected(std::string(kNotValid));
  return Version{parts[0], parts[1], parts[2]};
}

std::expected<protocol::UpdateCheck, std::string> evaluate_release(std::string_view body) {
  auto release = protocol::deserialize_release(body);
  if (!release) return std::unexpected(std::string(kNotValid));
  if (!release->published) return std::unexpected(std::string(kNotPublished));
  if (release->download_url != product_page_url()) return std::unexpected(std::string(kNotValid));
  auto offered = parse_version(release->version);
  if (!offered) return std::unexpected(offered.error());
  const auto current = parse_version(runtime::APP_VERSION);
  if (current && *offered > *current)
    return protocol::UpdateCheck{"Wickerfrond " + release->version + " is available.", true};
  return protocol::UpdateCheck{std::string(kUpToDate), false};
}

ReleaseSource maker_source() { return ReleaseSource{"https://" + std::string(maker_host()), std::nullopt, {}}; }

std::expected<protocol::UpdateCheck, std::string> fetch_release(const ReleaseSource& source) {
  platform::HttpsGetRequest request{source.base_url + "/wickerfrond/release.json", user_agent(), source.ca_file,
                                    source.limits};
  auto body = platform::https_get(request);
  if (!body) {
    if (body.error() == platform::HttpsGetFailure::TooLarge) return std::unexpected(std::string(kTooLarge));
    return std::unexpected(std::string(kNetworkFailed));
  }
  return evaluate_release(*body);
}

}  // namespace updates
