// The shared session reads the proxy variables once per process, so every case runs the
// hub-fetch tool in a child process with its own environment.
#include <gtest/gtest.h>

#include "Support/Hub/FakeHub.h"
#include "Support/Hub/ForwardProxy.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using testing::FakeHub;
using testing::ForwardProxy;

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() { hub.addFile("org/repo", "file.txt", "through the hub"); }

  std::string fileURL() const { return hub.baseURL() + "/org/repo/resolve/main/file.txt"; }

  testing::ProcessResult fetch(std::vector<std::pair<std::string, std::string>> env) {
    return testing::runProcess({(testing::binaryDir() / "hub-fetch").string(), fileURL()}, "",
                               env);
  }

  testing::ScopedTestEnvironment environment;
  testing::ScopedEnv http{"http_proxy", std::nullopt};
  testing::ScopedEnv https{"https_proxy", std::nullopt};
  testing::ScopedEnv all{"all_proxy", std::nullopt};
  testing::ScopedEnv allUpper{"ALL_PROXY", std::nullopt};
  testing::ScopedEnv noProxy{"no_proxy", std::nullopt};
  FakeHub hub;
  ForwardProxy proxy;
};

TEST_F(ProxyTest, HttpProxyCarriesHubTraffic) {
  // no_proxy is not part of the library's rule, so it must not switch the proxy off.
  const auto result = fetch({{"http_proxy", proxy.url()}, {"no_proxy", "*"}, {"NO_PROXY", "*"}});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "status 200\nthrough the hub");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{fileURL()});
  EXPECT_EQ(hub.requestCount("file.txt"), 1u);
}

TEST_F(ProxyTest, OtherProxyVariablesAreIgnored) {
  const auto result = fetch({{"https_proxy", proxy.url()},
                             {"all_proxy", proxy.url()},
                             {"ALL_PROXY", proxy.url()},
                             {"HTTP_PROXY", proxy.url()}});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "status 200\nthrough the hub");
  EXPECT_TRUE(proxy.targets().empty());
}

TEST_F(ProxyTest, InvalidProxyIsSkippedAndItsCredentialsAreNotPrinted) {
  const auto result = fetch({{"http_proxy", "http://alice:s3cret@127.0.0.1"}});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "status 200\nthrough the hub");
  EXPECT_NE(result.standardError.find("Invalid HTTP proxy URL: http://***@127.0.0.1"),
            std::string::npos)
      << result.standardError;
  EXPECT_EQ(result.standardError.find("s3cret"), std::string::npos);
  EXPECT_EQ(result.standardError.find("alice"), std::string::npos);
  EXPECT_TRUE(proxy.targets().empty());
}

}  // namespace
}  // namespace sonmark
