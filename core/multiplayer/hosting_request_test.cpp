/*
 * Pins down what start_request_from accepts as a hosting request, and what valid_direct_address
 * and is_ipv6_literal accept as an address. The request tests start from two JSON texts, one with
 * all members and one with only the needed ones, and the refusals are mostly one-member changes to
 * the second. The address test runs a table through valid_direct_address, then calls
 * is_ipv6_literal directly.
 */
#include "core/multiplayer/hosting_request.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/multiplayer/ipv6_literal.h"
#include "tests/support/json_values.h"

namespace multiplayer {
namespace {

using test_support::parse_json;

constexpr const char* kFull =
    R"({"instance":"i","mode":"server","network":"p2p","world":"W","port":25565,)"
    R"("max_players":8,"memory_mb":2048,"address":"a.example","accept_eula":true,)"
    R"("offline_identity":true,"p2p_method":"upnp"})";
// Leaves out `world`, `address` and `p2p_method`, the three members a request may lack. It must
// stay acceptable as it is, because the refusal test builds its cases from it.
constexpr const char* kMinimal =
    R"({"instance":"i","mode":"world","network":"relay","port":0,"max_players":5,)"
    R"("memory_mb":0,"accept_eula":false,"offline_identity":false})";

TEST(StartRequest, ReadsTheElevenMembersFromAnObjectOrAnArray) {
  auto full = start_request_from(parse_json(kFull));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->instance, "i");
  EXPECT_EQ(full->mode, "server");
  EXPECT_EQ(full->network, "p2p");
  EXPECT_EQ(full->world, "W");
  EXPECT_EQ(full->port, 25565);
  EXPECT_EQ(full->max_players, 8);
  EXPECT_EQ(full->memory_mb, 2048u);
  EXPECT_EQ(full->address, "a.example");
  EXPECT_TRUE(full->accept_eula);
  EXPECT_TRUE(full->offline_identity);
  EXPECT_EQ(full->p2p_method, "upnp");

  auto minimal = start_request_from(parse_json(kMinimal));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->world, std::nullopt);
  EXPECT_EQ(minimal->address, std::nullopt);
  EXPECT_EQ(minimal->p2p_method, default_p2p_method());
  EXPECT_EQ(default_p2p_method(), "auto");

  // An array is read by position, in the order instance, mode, network, world, port, max_players,
  // memory_mb, address, accept_eula, offline_identity, p2p_method. These ten elements leave out
  // the last one, which falls back to "auto".
  auto listed =
      start_request_from(parse_json(R"(["i","server","direct",null,1,2,512,"h",true,false])"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->address, "h");
  EXPECT_EQ(listed->p2p_method, "auto");
  EXPECT_EQ(listed->memory_mb, 512u);
}

TEST(StartRequest, RefusesUnknownKeysMissingMembersWrongTypesAndRanges) {
  json::value base = parse_json(kMinimal);
  // Works on a copy, so a case differs from the accepted `base` in this one member and its refusal
  // can have no other cause.
  auto with = [&](std::string_view key, json::value value) {
    json::value copy = base;
    copy.as_object()[key] = std::move(value);
    return copy;
  };
  auto without = [&](std::string_view key) {
    json::value copy = base;
    copy.as_object().erase(key);
    return copy;
  };
  // The numbers sit just past their ranges: 65536 for the port, 256 for max_players and 4294967296
  // (2^32) for memory_mb. 1.0 is refused although it is whole, and an array may have neither nine
  // elements nor twelve.
  const json::value refused[] = {
      with("extra", 1),
      with("maxPlayers", 5),  // members are read by their own names only
      without("instance"),
      without("port"),
      without("accept_eula"),
      without("offline_identity"),
      with("port", 65536),
      with("port", -1),
      with("port", 1.0),
      with("port", "1"),
      with("max_players", 256),
      with("memory_mb", 4294967296ull),
      with("accept_eula", 1),
      with("world", 3),
      with("address", false),
      with("p2p_method", nullptr),
      with("mode", nullptr),
      json::array{"i", "world", "relay", nullptr, 0, 5, 0, nullptr, false},  // no offline_identity
      json::array{"i", "world", "relay", nullptr, 0, 5, 0, nullptr, false, false, "auto", 1},
      "text",
  };
  for (const json::value& value : refused)
    EXPECT_FALSE(start_request_from(value)) << json::compact(value);
  // The accepted side of the limits: the highest port passes, and null counts as absent for
  // `world`, though not for `p2p_method` or `mode` above.
  EXPECT_TRUE(start_request_from(with("port", 65535)));
  EXPECT_TRUE(start_request_from(with("world", nullptr)));
}

TEST(DirectAddress, ColonsOnlyInsideAnIpv6Literal) {
  struct Case {
    std::string address;
    bool valid;
  };
  // The length limit lies between 253 and 254 characters. Brackets and a zone are refused even
  // around a good IPv6 address.
  const Case cases[] = {
      {"play.example.com", true},
      {"203.0.113.7", true},
      {"2001:db8::1", true},
      {"::ffff:203.0.113.7", true},
      {"1.2.3.4:25565", false},
      {"play.example.com:25565", false},
      {"[2001:db8::1]", false},
      {"fe80::1%eth0", false},
      {"", false},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a@b", false},
      {"a\rb", false},
      {"a\nb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_direct_address(c.address), c.valid) << c.address;
  // The explicit length 5 keeps the null byte and the "x" in the string; without it the text would
  // end at "::1" and be a valid literal.
  EXPECT_FALSE(is_ipv6_literal(std::string("::1\0x", 5)));
  EXPECT_TRUE(is_ipv6_literal("::1"));
  EXPECT_FALSE(is_ipv6_literal("127.0.0.1"));
}

}  // namespace
}  // namespace multiplayer
