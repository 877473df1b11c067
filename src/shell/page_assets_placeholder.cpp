// A minimal page until the built one is embedded.
#include "shell/page_assets.hpp"

namespace shell {

namespace {
constexpr std::string_view INDEX =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Wickerfrond</title></head>"
    "<body><main id=\"root\"></main></body></html>";
}

std::optional<PageAsset> find_page_asset(std::string_view path) {
  if (path != "index.html") return std::nullopt;
  return PageAsset{"text/html; charset=utf-8",
                   {reinterpret_cast<const std::uint8_t*>(INDEX.data()), INDEX.size()}};
}

}  // namespace shell
