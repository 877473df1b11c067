// The update request against a local HTTPS server with a CA of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "updates/updates.hpp"

namespace {

class ReleaseServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/wf-release-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work_ = pattern;
    const std::string script = std::string(std::getenv("WF_SOURCE_DIR")) + "/tests/shell/release_server.py";
    const std::string command =
        "/usr/bin/python3 " + script + " " + work_ + " '" + updates::product_page_url() + "'";
    pipe_ = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe_, nullptr);
    char line[4096];
    // The first line from the server is read before any test runs, so tests start only once the
    // server has written its info; a missing line fails the whole suite.
    ASSERT_NE(std::fgets(line, sizeof line, pipe_), nullptr) << "the server did not start";
    info_ = nlohmann::json::parse(line);
  }
  static void TearDownTestSuite() {
    // pclose waits for the command to end, so the server is sent SIGTERM first by the pid it
    // reported; an info without a pid skips the signal.
    if (info_.contains("pid")) ::kill(info_["pid"].get<int>(), SIGTERM);
    if (pipe_ != nullptr) ::pclose(pipe_);
    std::error_code ignored;
    // The error_code overload keeps cleanup from throwing when the folder is already gone or
    // cannot be removed.
    std::filesystem::remove_all(work_, ignored);
  }

  static updates::ReleaseSource source(const std::string& mode, bool wrong_host = false) {
    const int port = info_[wrong_host ? "wrong_port" : "port"].get<int>();
    updates::ReleaseSource s;
    s.base_url = "https://127.0.0.1:" + std::to_string(port) + "/" + mode;
    // The server's own CA file is the trust root, so the local certificate can validate.
    s.ca_file = info_["ca"].get<std::string>();
    return s;
  }

  // Collects the logged requests whose path begins with "/mode/"; rfind at position 0 is a prefix
  // test, and the trailing slash keeps "ok" from also matching "ok-wrong". The log is reread from
  // its start on every call, so each mode is used by one test only.
  static std::vector<nlohmann::json> requests_for(const std::string& mode) {
    std::vector<nlohmann::json> seen;
    std::ifstream log(info_["log"].get<std::string>());
    for (std::string line; std::getline(log, line);) {
      auto request = nlohmann::json::parse(line);
      if (request["path"].get<std::string>().rfind("/" + mode + "/", 0) == 0) seen.push_back(request);
    }
    return seen;
  }

  static inline std::string work_;
  static inline FILE* pipe_ = nullptr;
  static inline nlohmann::json info_;
};

TEST_F(ReleaseServer, AValidDocumentAnnouncesTheNewVersionWithTheRequestAsSpecified) {
  auto result = updates::fetch_release(source("ok"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "Wickerfrond 0.4.0 is available.");
  EXPECT_TRUE(result->available);
  const auto seen = requests_for("ok");
  ASSERT_EQ(seen.size(), 1u);
  // The request path is the base URL's mode prefix followed by the fixed release document path.
  EXPECT_EQ(seen[0]["path"], "/ok/wickerfrond/release.json");
  EXPECT_EQ(seen[0]["agent"], "Wickerfrond/0.3.2");
  EXPECT_EQ(seen[0]["cache"], "no-cache");
  EXPECT_EQ(seen[0]["protocol"], "HTTP/1.1");
}

// 16384 bytes is still accepted and 16385 is not: the limit includes its own value.
TEST_F(ReleaseServer, TheBodyLimitIsSixteenKibibytes) {
  auto exact = updates::fetch_release(source("size16384"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_TRUE(exact->available);
  auto over = updates::fetch_release(source("size16385"));
  ASSERT_FALSE(over);
  EXPECT_EQ(user_error_text(over.error()), updates::kTooLarge);
}

TEST_F(ReleaseServer, RedirectsMissingDocumentsAndStrangersCertificatesFail) {
  for (const auto& [mode, wrong_host] : {std::pair{"redirect", false}, {"missing", false}, {"ok-wrong", true}}) {
    SCOPED_TRACE(mode);
    auto result = updates::fetch_release(source(mode, wrong_host));
    ASSERT_FALSE(result);
    EXPECT_EQ(user_error_text(result.error()), updates::kNetworkFailed);
  }
  // The redirect mode is logged once; a second entry would mean the client followed the redirect.
  EXPECT_EQ(requests_for("redirect").size(), 1u) << "a redirect is not followed";
  EXPECT_TRUE(requests_for("ok-wrong").empty()) << "nothing is sent to a host whose certificate does not match";
}

TEST_F(ReleaseServer, TheStatusDecidesBeforeTheBodyIsRead) {
  // Redirects and errors whose bodies are over the body limit are network
  // failures, not answers that are too large.
  for (const char* mode : {"redirect-big", "error-big", "error-stream"}) {
    SCOPED_TRACE(mode);
    auto result = updates::fetch_release(source(mode));
    ASSERT_FALSE(result);
    EXPECT_EQ(user_error_text(result.error()), updates::kNetworkFailed);
  }
  EXPECT_EQ(requests_for("redirect-big").size(), 1u) << "a redirect is not followed";
}

TEST_F(ReleaseServer, ABodyThatDripsPastItsTimeLimitFails) {
  auto s = source("drip");
  // The body timeout is lowered to 2 s so the drip, which lasts 20 s, must be cut off by this
  // limit.
  s.limits.body_timeout = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  auto result = updates::fetch_release(s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(user_error_text(result.error()), updates::kNetworkFailed);
  // At least 2 s shows the body limit, not an earlier failure, ended the request; under 15 s shows
  // it ended well before the drip finished.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(15)) << "the drip lasts 20 s; the limit must end it well before";
}

}  // namespace
