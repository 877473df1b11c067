// A double of the shell's windows for tests, as a table: which exist, which are shown, which calls
// fail, and every call in order.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/rules.hpp"

namespace shell {

// Windows that records every call in order and fails on demand, for tests.
class FakeWindows final : public Windows {
 public:
  // A key means the window exists, and its value says whether it is shown. std::less<> lets
  // lookups take a string_view without building a string.
  std::map<std::string, bool, std::less<>> shown{{"main", true}, {"paste-notice", false}};
  std::set<std::string, std::less<>> failing;     // "hide main", "visible main", "emit main", ...
  std::vector<std::string> calls;
  std::vector<int> exit_requests;

  bool exists(std::string_view label) override { return shown.contains(label); }
  bool show(std::string_view label) override { return set(label, true, "show"); }
  bool hide(std::string_view label) override { return set(label, false, "hide"); }
  bool unminimize(std::string_view label) override { return record("unminimize", label); }
  bool focus(std::string_view label) override { return record("focus", label); }
  // Not recorded in calls. An unknown label reads as hidden, not as a failure.
  std::optional<bool> is_visible(std::string_view label) override {
    if (failing.contains("visible " + std::string(label))) return std::nullopt;
    auto it = shown.find(label);
    return it != shown.end() && it->second;
  }
  // The failing key is "emit <label>" without the event, because the event is appended only after
  // the check. Payloads are kept only for emits that succeed.
  bool emit(std::string_view label, std::string_view event, std::string_view payload) override {
    if (!record("emit", label, std::string(event))) return false;
    payloads.emplace_back(payload);
    return true;
  }
  void request_exit(int code) override {
    calls.push_back("exit " + std::to_string(code));
    exit_requests.push_back(code);
  }

  std::vector<std::string> payloads;

 private:
  // A call also fails when the label is unknown. For example, with "emit main" in failing,
  // emitting "ready" to main records "emit main ready (failed)".
  bool record(const std::string& what, std::string_view label, const std::string& extra = {}) {
    std::string call = what + " " + std::string(label);
    const bool fails = failing.contains(call) || !shown.contains(label);
    if (!extra.empty()) call += " " + extra;
    calls.push_back(call + (fails ? " (failed)" : ""));
    return !fails;
  }
  // The shown state changes only when the recorded call succeeds.
  bool set(std::string_view label, bool visible, const std::string& what) {
    if (!record(what, label)) return false;
    shown[std::string(label)] = visible;
    return true;
  }
};

}  // namespace shell
