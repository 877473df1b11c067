// The page's files, embedded in the program and served under
// sorn://localhost/ only, and the bridge script injected beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace shell {

struct PageAsset {
  std::string_view mime_type;  // with its charset for text, e.g. "text/html; charset=utf-8"
  std::span<const std::uint8_t> bytes;
};

// The file at `path` below the page's root ("index.html", "assets/index.js",
// "assets/index.css"; no leading slash); nothing for any other path.
std::optional<PageAsset> find_page_asset(std::string_view path);

// The built bridge script (from ui/src/native/inject.ts) that the shell
// injects into its windows, with the strings "@WF_VERSION@" and "@WF_HOST@"
// still in place of the program's version and its maker's host. Never
// served under sorn://localhost/.
std::string_view injected_bridge_source();

}  // namespace shell
