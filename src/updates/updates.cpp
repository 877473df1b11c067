/*
 * Checks the maker's release document and decides whether it offers a newer version than the
 * running one. fetch_release gets release.json below the source's base URL and maps a download
 * failure to the TooLarge or Offline refusal. evaluate_release then requires a published release
 * whose download_url is exactly the product page, and parses the version as three dot-separated
 * numbers.
 */
#include "updates/updates.hpp"

#include "runtime/version.hpp"

namespace updates {

namespace {

constexpr std::string_view kRefusalTexts[] = {kNetworkFailed, kTooLarge, kNotValid, kNotPublished};

std::unexpected<Error> not_valid(ErrorCause cause) {
  return fail(UserErrorKind::Protocol, cause, update_refusals().code(UpdateRefusal::NotValid));
}

Result<std::uint32_t> parse_piece(std::string_view piece) {
  // One leading '+' per piece is accepted; a piece that is only "+" becomes empty and is refused.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return not_valid("version number");
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return not_valid("version number");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check after each digit keeps the 64-bit value from overflowing. "4294967295" passes,
    // while "4294967296" is refused.
    if (value > 0xFFFFFFFFull) return not_valid("version number");
  }
  return static_cast<std::uint32_t>(value);
}

std::string user_agent() { return "Wickerfrond/" + std::string(runtime::APP_VERSION); }

}  // namespace

const RefusalCategory& update_refusals() noexcept {
  static const RefusalCategory category("updates", kRefusalTexts);
  return category;
}

std::string product_page_url() { return "https://" + std::string(maker_host()) + "/wickerfrond/"; }

std::string feedback_page_url() { return "https://" + std::string(maker_host()) + "/wickerfrond-feedback/"; }

Result<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3]{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = text.find('.');
    if (count == 3) return not_valid("version parts");
    parts[count++] = WF_TRY(parse_piece(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3) return not_valid("version parts");
  return Version{parts[0], parts[1], parts[2]};
}

Result<protocol::UpdateCheck> evaluate_release(std::string_view body) {
  auto release = protocol::deserialize_release(body);
  if (!release) return not_valid("release document");
  if (!release->published)
    return fail(UserErrorKind::State, "release document", update_refusals().code(UpdateRefusal::NotPublished));
  if (release->download_url != product_page_url()) return not_valid("release download_url");
  const Version offered = WF_TRY(parse_version(release->version));
  // If the running version does not parse, the result is "up to date", not an error.
  const auto current = parse_version(runtime::APP_VERSION);
  // Only a strictly greater offered version reports an update; an equal one counts as up to date.
  if (current && offered > *current)
    return protocol::UpdateCheck{"Wickerfrond " + release->version + " is available.", true};
  return protocol::UpdateCheck{std::string(kUpToDate), false};
}

ReleaseSource maker_source() { return ReleaseSource{"https://" + std::string(maker_host()), std::nullopt, {}}; }

Result<protocol::UpdateCheck> fetch_release(const ReleaseSource& source) {
  platform::HttpsGetRequest request{source.base_url + "/wickerfrond/release.json", user_agent(), source.ca_file,
                                    source.limits};
  auto body = platform::https_get(request);
  if (!body) {
    // Every failure other than TooLarge is reported as Offline.
    const bool too_large = body.error() == platform::HttpsGetFailure::TooLarge;
    return fail(UserErrorKind::Network, "release download",
                update_refusals().code(too_large ? UpdateRefusal::TooLarge : UpdateRefusal::Offline));
  }
  return evaluate_release(*body);
}

}  // namespace updates
