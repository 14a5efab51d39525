/*
 * Checks how the interface setting turns into a client's binding and proxy use, and which
 * addresses count as the built-in service. Both tests run tables of inputs through the real
 * functions; clients are only built and their configuration read, with no request made.
 */
#include "core/assistant/provider/provider_client.h"

#include <gtest/gtest.h>

#include <string>

#include "core/net/service_addresses.h"

namespace assistant::provider {

namespace {

using net::Redirects;

TEST(ProviderClient, BindsAsTheInterfaceSettingSaysAndRefusesOtherNames) {
  struct Case {
    std::string setting;
    std::string local_address, interface_name;
    bool system_proxy;
  };
  // The blank row mixes a space, a tab and the ideographic space U+3000, so trimming must cover
  // more than ASCII. The name of 32 bytes sits exactly on the length limit.
  const Case cases[] = {
      {"", "", "", true},
      {" \t\u3000", "", "", true},
      {" en0 ", "", "en0", false},
      {"192.168.1.20", "192.168.1.20", "", false},
      {"fe80::1", "fe80::1", "", false},
      {"utun-3_a", "", "utun-3_a", false},
      {std::string(32, 'e'), "", std::string(32, 'e'), false},
  };
  for (const auto& c : cases) {
    auto client = assistant::provider::provider_client(c.setting);
    // Stops the test on failure, because the client is dereferenced right below.
    ASSERT_TRUE(client) << c.setting << ": " << client.error();
    const auto& config = client->config();
    EXPECT_EQ(config.local_address, c.local_address) << c.setting;
    EXPECT_EQ(config.interface_name, c.interface_name) << c.setting;
    EXPECT_EQ(config.use_system_proxy, c.system_proxy) << c.setting;
    EXPECT_EQ(config.redirects, Redirects::kNever);
    EXPECT_EQ(config.connect_timeout, std::chrono::seconds(12));
    EXPECT_EQ(config.request_timeout, std::chrono::seconds(120));
    EXPECT_EQ(config.user_agent, "Kestrove/0.6.22");
  }
  // 33 bytes is one over the limit; the space, the semicolon and the non-ASCII bytes are outside
  // the allowed characters; five dotted numbers are no IPv4 address, and a dot is not allowed in a
  // name.
  for (std::string refused : {std::string(33, 'e'), std::string("en 0"), std::string("en0;"),
                              std::string("网卡"), std::string("999.1.1.1.1")})
    EXPECT_EQ(assistant::provider::provider_client(refused).error(),
              assistant::provider::kInterfaceNameInvalid)
        << refused;
}

TEST(FreeAi, OnlyTheBuiltInOriginWithOptionalV1AndSlashesCounts) {
  const std::string origin(net::kAiService);
  for (const std::string& address :
       {origin, origin + "/", origin + "/v1", origin + "/v1/", origin + "/v1/v1//"})
    EXPECT_TRUE(assistant::provider::available(address)) << address;
  std::string upper = origin;
  // One capital letter is enough to break the exact match. The origin has to contain "ai.", or
  // find() returns npos and the index is out of range.
  upper[upper.find("ai.")] = 'A';
  for (const std::string& address :
       {upper, origin + ":443", origin + "/v2", std::string("https://api.example.test"),
        std::string(" ") + origin, std::string()})
    EXPECT_FALSE(assistant::provider::available(address)) << address;
}

}  // namespace

}  // namespace assistant::provider
