// The update check: fetch the release document from the maker's web host and
// say whether a newer version is published. Downloads and installs nothing.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https_get.hpp"
#include "protocol/release.hpp"
#include "runtime/error.hpp"

namespace updates {

inline constexpr std::string_view kNetworkFailed = "Couldn't check for updates. Try again when you're online.";
inline constexpr std::string_view kTooLarge = "The update information is too large.";
inline constexpr std::string_view kNotValid = "The update information is not valid.";
inline constexpr std::string_view kNotPublished =
    "The next release is still being tested. Check again after it is published.";
inline constexpr std::string_view kUpToDate = "Wickerfrond is up to date.";

// Why a check has no outcome: the codes of update_refusals(), whose texts
// are the four above, in order.
enum class UpdateRefusal { Offline = 1, TooLarge, NotValid, NotPublished };
const RefusalCategory& update_refusals() noexcept;

// The maker's web host this build was made for (WF_MAKER_HOST).
std::string_view maker_host();
// "https://<host>/wickerfrond/": the page a valid release document names.
std::string product_page_url();
// "https://<host>/wickerfrond-feedback/".
std::string feedback_page_url();

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "major.minor.patch", each an optional "+" and decimal digits within 32
// bits (leading zeros allowed). Refused as NotValid.
Result<Version> parse_version(std::string_view text);

// The outcome for a downloaded document, or the refusal that rejects it.
Result<protocol::UpdateCheck> evaluate_release(std::string_view body);

// Where the release document is fetched from. Tests point it at a local
// server with its own CA and shorter limits; verification stays on.
struct ReleaseSource {
  std::string base_url;                 // "https://<host>", no trailing slash
  std::optional<std::string> ca_file;   // none: the system's trust store
  platform::HttpsGetLimits limits{};
};

// The maker's host with the system's trust store and the standard limits.
ReleaseSource maker_source();

// GET <base>/wickerfrond/release.json, then evaluate_release. Blocks.
Result<protocol::UpdateCheck> fetch_release(const ReleaseSource& source = maker_source());

}  // namespace updates
