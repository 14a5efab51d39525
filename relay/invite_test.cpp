/*
 * Table-driven tests of how an invitation code is written and read back, of the endpoint rule, and
 * of the base64 layer underneath. A case starts from a valid record or from hand-written JSON,
 * breaks one thing, turns it into code text and hands that to decode, which must succeed or give
 * one exact sentence. This works because encode does not check the fields, so it can write codes
 * that decode must refuse. Decoding runs at the fixed clock kNow, except in the wall-clock test,
 * so results do not depend on the day they run.
 */
#include "relay/invite.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "relay/clock.h"
#include "tests/support/error_text.h"

namespace relay {
namespace {

// The hand-written JSON below spells kNow + 3600 out as 1800003600. If this value changes, those
// literals must change with it, or their cases will fail as expired or as too far ahead.
constexpr std::uint64_t kNow = 1'800'000'000;
// Exactly 64 bytes long: the "short token" case removes one and must be refused.
const std::string kToken(64, 'k');
// 64 hex digits in mixed case, so every p2p case that decodes also shows that capitals are
// accepted.
const std::string kKey = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

// The initializers follow the order in which Invite declares its fields. Swapping two string
// fields there would still compile but put these values in the wrong places.
Invite relay_invite() {
  return {1, "relay", "wss://relay.example/realy", "room-1", kToken, "", 0, kNow + 3600, "1.21.1"};
}
Invite direct_invite() {
  return {1, "direct", "", "", "", "play.example", 25565, kNow + 3600, "1.20.1"};
}
Invite p2p_invite() {
  return {1, "p2p", "", "", kKey, "203.0.113.9", 40000, kNow + 3600, "1.21.1"};
}

// Wraps arbitrary text as a code, for JSON that encode would not write: arrays, missing or
// repeated keys, and numbers out of range.
std::string code_of(std::string_view json_text) {
  return "VL1-" + base::encode_url(json_text);
}
// The record must be one that encode can write, because the result is dereferenced without a
// check.
std::string code_of(Invite invite) {
  return *invite.encode();
}
// Takes the record by value, so each case changes its own copy and then encodes it.
template <class Change>
std::string changed(Invite invite, Change change) {
  change(invite);
  return code_of(invite);
}

// The name appears only in failure output. The sentence is a view and must refer to text that
// outlives the table, such as the constants in invite.h.
struct Case {
  const char* name;
  std::string code;
  std::string_view sentence;  // empty: decodes
};

TEST(InviteCodes, EachRuleRefusesWithItsSentence) {
  const std::string good = code_of(relay_invite());
  // Skips the four characters of "VL1-", leaving only the base64.
  const std::string payload = good.substr(4);
  // A payload of exactly the limit: valid base64 of JSON text padded with
  // trailing white space, which the reader allows after the value.
  std::string json_text = R"({"v":1,"mode":"direct","endpoint":"","room":"","token":"",)"
                          R"("host":"h","port":1,"expires":1800003600,"version":"x"})";
  // Four base64 digits carry three bytes, so 2048 / 4 * 3 = 1536 bytes of JSON fill exactly 2048
  // digits with nothing left over.
  json_text.append(2048 / 4 * 3 - json_text.size(), ' ');
  const std::string full = code_of(json_text);
  ASSERT_EQ(full.size() - 4, 2048u);

  // Where a code breaks two rules, its sentence shows which is checked first: 2049 equals signs
  // are too long before they are damaged. "VL1-AB" holds 12 bits for one byte, and its four spare
  // bits are 0001 rather than zero. "VL1-Zm9vA" ends in a single digit, whose six bits cannot make
  // a byte. The expiry cases mark both edges: kNow itself is refused, kNow + 86400 passes and kNow
  // + 86401 does not.
  const std::vector<Case> cases = {
      {"surrounded by white space", " \n\t\u3000" + good + "\r\n\u00a0", ""},
      {"lower-case prefix", "vl1-" + payload, kNotACode},
      {"three characters of the prefix", "VL1", kNotACode},
      {"empty payload", "VL1-", kCodeMalformed},
      {"line break inside the payload", "VL1-" + payload.substr(0, 10) + "\n" + payload.substr(10),
       kCodeDamaged},
      {"payload of exactly the limit", full, ""},
      {"payload one byte over", full + "A", kCodeTooLong},
      {"over the limit and not base64", "VL1-" + std::string(2049, '='), kCodeTooLong},
      {"standard plus", "VL1-+" + payload.substr(1), kCodeDamaged},
      {"standard slash", "VL1-/" + payload.substr(1), kCodeDamaged},
      {"padding", good + "==", kCodeDamaged},
      {"bits past the last byte", "VL1-AB", kCodeDamaged},
      {"a lone final digit", "VL1-Zm9vA", kCodeDamaged},
      {"array form", code_of(R"(["v",1])"), kCodeMalformed},
      {"nine elements in field order",
       code_of(R"( [1,"direct","","","","play.example",25565,1800003600,"1.20.1"] )"), ""},
      {"ten elements", code_of(R"([1,"direct","","","","h",1,1800003600,"x",0])"), kCodeMalformed},
      {"tenth key",
       code_of(R"({"v":1,"mode":"direct","endpoint":"","room":"","token":"","host":"h",)"
               R"("port":1,"expires":1800003600,"version":"x","extra":0})"),
       kCodeMalformed},
      {"missing key",
       code_of(R"({"v":1,"mode":"direct","endpoint":"","room":"","token":"","host":"h",)"
               R"("port":1,"expires":1800003600})"),
       kCodeMalformed},
      {"repeated key",
       code_of(R"({"v":1,"mode":"direct","mode":"direct","room":"","token":"","host":"h",)"
               R"("port":1,"expires":1800003600,"version":"x"})"),
       kCodeMalformed},
      {"keys in another order",
       code_of(R"({"version":"x","expires":1800003600,"port":1,"host":"h","token":"",)"
               R"("room":"","endpoint":"","mode":"direct","v":1})"),
       ""},
      {"null for a text", code_of(R"([1,"direct",null,"","","h",1,1800003600,"x"])"),
       kCodeMalformed},
      {"port too wide", code_of(R"([1,"direct","","","","h",65536,1800003600,"x"])"),
       kCodeMalformed},
      {"v too wide", code_of(R"([256,"direct","","","","h",1,1800003600,"x"])"), kCodeMalformed},
      {"negative expiry", code_of(R"([1,"direct","","","","h",1,-1,"x"])"), kCodeMalformed},
      {"fractional port", code_of(R"([1,"direct","","","","h",1.0,1800003600,"x"])"),
       kCodeMalformed},
      {"something after the value", code_of(R"([1,"direct","","","","h",1,1800003600,"x"] 1)"),
       kCodeMalformed},
      {"version 2", changed(direct_invite(), [](Invite& i) { i.v = 2; }), kCodeExpired},
      {"expires now", changed(direct_invite(), [](Invite& i) { i.expires = kNow; }), kCodeExpired},
      {"expires in one day", changed(direct_invite(), [](Invite& i) { i.expires = kNow + 86400; }),
       ""},
      {"expires a second later",
       changed(direct_invite(), [](Invite& i) { i.expires = kNow + 86401; }), kCodeExpired},
      {"mode in capitals", changed(direct_invite(), [](Invite& i) { i.mode = "Direct"; }),
       kCodeExpired},
      {"endpoint on this machine",
       changed(relay_invite(), [](Invite& i) { i.endpoint = "ws://localhost:"; }), ""},
      {"endpoint without the colon",
       changed(relay_invite(), [](Invite& i) { i.endpoint = "ws://localhost"; }),
       kEndpointNotSecure},
      {"plain endpoint on the LAN",
       changed(relay_invite(), [](Invite& i) { i.endpoint = "ws://192.168.1.2:8080"; }),
       kEndpointNotSecure},
      {"endpoint with a query",
       changed(relay_invite(), [](Invite& i) { i.endpoint = "wss://relay.example/?a"; }),
       kEndpointMalformed},
      {"empty room and any token",
       changed(relay_invite(),
               [](Invite& i) {
                 // An empty room is allowed, while one of 81 bytes is refused below.
                 i.room = "";
                 // Still 64 bytes, but of control characters and a quote: a relay token is held to
                 // its length, not to an alphabet. These bytes also need JSON escapes, so the case
                 // covers encode's escaping too.
                 i.token = std::string(63, '\x01') + "\"";
               }),
       ""},
      {"room of 81 bytes",
       changed(relay_invite(), [](Invite& i) { i.room = std::string(81, 'r'); }),
       kRelayCredentials},
      {"short token", changed(relay_invite(), [](Invite& i) { i.token.pop_back(); }),
       kRelayCredentials},
      {"host with non-ASCII letters",
       changed(direct_invite(), [](Invite& i) { i.host = "spiel.bücher.example"; }), ""},
      {"host with a port",
       changed(direct_invite(), [](Invite& i) { i.host = "play.example:25565"; }), ""},
      {"host with an at sign",
       changed(direct_invite(), [](Invite& i) { i.host = "me@play.example"; }), kAddressInvalid},
      {"host with a C1 control", changed(direct_invite(), [](Invite& i) { i.host = "a\u0085b"; }),
       kAddressInvalid},
      {"host of 254 bytes",
       changed(direct_invite(), [](Invite& i) { i.host = std::string(254, 'h'); }),
       kAddressInvalid},
      {"port 0", changed(direct_invite(), [](Invite& i) { i.port = 0; }), kAddressInvalid},
      {"p2p on the IPv6 loopback", changed(p2p_invite(), [](Invite& i) { i.host = "::1"; }), ""},
      {"p2p in brackets", changed(p2p_invite(), [](Invite& i) { i.host = "[::1]"; }),
       kP2pCredentials},
      {"p2p with a zone", changed(p2p_invite(), [](Invite& i) { i.host = "fe80::1%eth0"; }),
       kP2pCredentials},
      {"p2p host name", changed(p2p_invite(), [](Invite& i) { i.host = "play.example"; }),
       kP2pCredentials},
      {"p2p host with a space", changed(p2p_invite(), [](Invite& i) { i.host = "::1 "; }),
       kAddressInvalid},
      {"p2p key not hex", changed(p2p_invite(), [](Invite& i) { i.token[0] = 'g'; }),
       kP2pCredentials},
  };
  for (const Case& c : cases) {
    const auto decoded = Invite::decode(c.code, kNow);
    // An empty sentence expects success, and the error text is then printed if decoding fails.
    // Otherwise the error must match the sentence exactly.
    if (c.sentence.empty())
      EXPECT_TRUE(decoded.has_value()) << c.name << ": " << test_support::error_text(decoded);
    else
      EXPECT_EQ(decoded ? "(decoded)" : decoded.error(), c.sentence) << c.name;
  }
}

TEST(InviteCodes, EncodeThenDecodeGivesTheRecordBack) {
  Invite text_heavy = relay_invite();
  // Multi-byte text, quotes, a backslash and a control character must all survive JSON escaping
  // and come back unchanged.
  text_heavy.room = "房间 \"quoted\" \\ \x01";
  text_heavy.version = "1.21.1-pre2+fabric";
  for (const Invite& invite : {relay_invite(), direct_invite(), p2p_invite(), text_heavy}) {
    const auto code = invite.encode();
    ASSERT_TRUE(code);
    EXPECT_TRUE(code->starts_with("VL1-"));
    // Padding, plus and slash must not appear, since decode refuses all three.
    EXPECT_EQ(code->find_first_of("=+/"), std::string::npos) << *code;
    // Compares through Invite's defaulted equality, so a field that encode or decode forgets shows
    // up here as soon as a sample gives it a non-default value.
    EXPECT_EQ(Invite::decode(*code, kNow), invite);
  }
  // Pins the exact payload: fixed key order, no spaces, and all nine keys present even when their
  // values are empty or zero. A round trip alone would not notice a change to that form.
  EXPECT_EQ(base::decode_url(relay_invite().encode()->substr(4)),
            R"({"v":1,"mode":"relay","endpoint":"wss://relay.example/realy","room":"room-1",)"
            R"("token":")" +
                kToken + R"(","host":"","port":0,"expires":1800003600,"version":"1.21.1"})");
}

TEST(InviteCodes, ArrayAndObjectFormsReadAlike) {
  // The array carries no names, so position alone decides which field an element fills.
  const auto from_array = Invite::decode(
      code_of(R"([1,"direct","","","","play.example",25565,1800003600,"1.20.1"])"), kNow);
  EXPECT_EQ(from_array, direct_invite());
}

TEST(InviteCodes, DecodeReadsTheWallClock) {
  Invite invite = direct_invite();
  // Ten minutes ahead is far enough that a slow run cannot expire the code, and well inside the
  // one-day limit.
  invite.expires = now() + 600;
  EXPECT_TRUE(Invite::decode(code_of(invite)));
  // Already one second in the past when encoded, so the clock moving on during the test cannot
  // change the outcome.
  invite.expires = now() - 1;
  EXPECT_EQ(test_support::error_text(Invite::decode(code_of(invite))), kCodeExpired);
}

TEST(EndpointRule, ChecksLengthCharactersThenScheme) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"wss://relay.example/realy", ""},
      {"wss://x", ""},
      {"wss://", kEndpointNotSecure},
      {"", kEndpointNotSecure},
      {"https://relay.example/realy", kEndpointNotSecure},
      {"WSS://relay.example", kEndpointNotSecure},
      {"ws://127.0.0.1:", ""},
      {"ws://127.0.0.1:9000/realy", ""},
      {"ws://127.0.0.2:9000", kEndpointNotSecure},
      {"wss://a@b", kEndpointMalformed},
      {"wss://a#b", kEndpointMalformed},
      {"wss://a b", kEndpointMalformed},
      {"wss://a\rb", kEndpointMalformed},
      {"ws://10.0.0.1 ", kEndpointMalformed},
      {"wss://" + std::string(506, 'a'), ""},
      {"wss://" + std::string(507, 'a'), kEndpointMalformed},
  };
  for (const auto& [endpoint, sentence] : cases) {
    const auto checked = validate_endpoint(endpoint);
    if (sentence.empty())
      EXPECT_TRUE(checked) << endpoint;
    else
      EXPECT_EQ(test_support::error_text(checked), sentence) << endpoint;
  }
}

TEST(UrlBase64, RoundTripsAndRefusesEveryOtherSpelling) {
  // Lengths zero to four cover every remainder modulo three, and the last sample produces both
  // digits that differ from the standard alphabet.
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "\xfb\xff\xfe"}) {
    const std::string text = base::encode_url(bytes);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(base::decode_url(text), bytes);
  }
  // The 24 bits split into the values 62, 63, 63, 62, which the URL-safe alphabet writes as - _ _
  // -.
  EXPECT_EQ(base::encode_url("\xfb\xff\xfe"), "-__-");
  EXPECT_EQ(base::encode(std::string("\xfb\xff")), "+/8=");
  // One spelling per byte string: no padding even when correct, no standard alphabet, no spare
  // bits set (the "h" in "Zh" ends in 0001), no lone digit and no line break.
  for (std::string_view bad : {"Zg=", "Zg==", "+/8", "Zh", "Z", "Zm9v\n"})
    EXPECT_FALSE(base::decode_url(bad)) << bad;
  // The standard codec keeps to its own alphabet and padding, so neither decoder accepts the
  // other's special digits.
  EXPECT_EQ(base::decode("+/8="), "\xfb\xff");
  EXPECT_FALSE(base::decode("-_8="));
}

}  // namespace
}  // namespace relay
