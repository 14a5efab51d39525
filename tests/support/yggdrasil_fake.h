#pragma once
// An external authentication server on the public Yggdrasil wire format, as
// skin sites that work with the authlib-injector agent serve it: the
// metadata document (with a real public key made by openssl when the fake
// starts), the optional API-location header on the site's root, and the
// stateful "authserver" endpoints. authenticate checks the user name and
// password and issues a token pair; refresh requires a live pair, replaces
// it and binds a chosen profile; validate answers 204 for a live token and
// 403 with the wire's error object otherwise. Each endpoint can be told to
// fail (401, 429, a redirect, a stall, a body of exactly 1 MiB or one byte
// more). It plays one host of an HttpsFake, whose request log it shares.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/support/https_fake.h"

namespace test_support {

class YggdrasilFake {
 public:
  struct Profile {
    std::string id;  // 32 lower-case hexadecimal digits
    std::string name;
  };
  struct User {
    std::string username;
    std::string password;
    std::vector<Profile> profiles;
    // The profile authenticate already binds (a single-profile user has one).
    std::optional<std::string> selected;
  };
  enum class Fault {
    none,
    unauthorized,   // 401 with the error object
    throttled,      // 429
    redirect,       // 302 to the same path on another host
    stall,          // no response head until the client gives up
    body_at_cap,    // 200 with a JSON body of exactly 1,048,576 bytes
    body_over_cap,  // 200 with a body of 1,048,577 bytes
  };

  // Serves `host` on `fake` with the API under `api_path` ("/" + ... + "/").
  YggdrasilFake(HttpsFake& fake, std::string host, std::string api_path = "/api/yggdrasil/");

  // "https://host" + api_path.
  std::string api_location() const;
  const std::string& public_key() const { return public_key_; }
  void add_user(User user);
  // The root of the site answers with this API-location header (relative,
  // absolute or on another host); empty: no header.
  void point_root(std::string location);
  // "authenticate", "refresh", "validate" or "metadata".
  void fail(const std::string& endpoint, Fault fault);
  // Every token issued so far stops being valid (validate says 403).
  void expire_tokens();
  // The server name in the metadata; nothing: no "meta" member.
  void set_server_name(std::optional<std::string> name);
  std::size_t count(const std::string& endpoint) const;
  // A live token pair of the user bound to `profile`, as a sign-in left it:
  // {accessToken, clientToken}, the credential the launcher keeps.
  json::value issue(const std::string& username, const std::string& profile);

 private:
  struct Token {
    std::string user;
    std::string client_token;
    std::optional<std::string> profile;
    bool live = true;
  };
  FakeRoute answer(const std::string& endpoint, const LoggedRequest& request);
  FakeRoute authenticate(const json::value& body);
  FakeRoute refresh(const json::value& body);
  FakeRoute validate(const json::value& body);
  FakeRoute metadata();
  json::value profile_value(const Profile& profile) const;
  const Profile* profile_of(const User& user, const std::string& id) const;

  HttpsFake& fake_;
  std::string host_;
  std::string api_path_;
  std::string public_key_;
  mutable std::mutex mutex_;
  std::map<std::string, User> users_;
  std::map<std::string, Token> tokens_;  // by access token
  std::map<std::string, Fault> faults_;
  std::map<std::string, std::size_t> counts_;
  std::optional<std::string> server_name_ = "Test Skins";
  std::string root_location_;
  std::size_t issued_ = 0;
};

}  // namespace test_support
