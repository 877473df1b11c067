// A double of the tray icon's view for tests: every call, in order, as a line
// of text ("label ID TEXT", "enabled ID yes|no", "tooltip TEXT").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tray/tray.hpp"

namespace tray {

class FakeTrayView final : public TrayView {
 public:
  std::vector<std::string> calls;
  void set_label(std::string_view id, const std::string& text) override {
    calls.push_back("label " + std::string(id) + " " + text);
  }
  void set_enabled(std::string_view id, bool enabled) override {
    calls.push_back("enabled " + std::string(id) + (enabled ? " yes" : " no"));
  }
  void set_tooltip(const std::string& text) override { calls.push_back("tooltip " + text); }
};

}  // namespace tray
