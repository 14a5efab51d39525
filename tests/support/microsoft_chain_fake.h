#pragma once
// The Microsoft sign-in chain on one HttpsFake, under the real host names and
// paths: the identity platform's device-code and token endpoints, Xbox Live
// user authentication, XSTS, the game-services login and the Java profile,
// and the two reachability probes so the machine counts as online. The
// token endpoint answers "authorization_pending" (or "slow_down") to a
// device-code poll until the test approves the code; refresh grants are
// answered at once. A player without the game gets 404 for the profile.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/https_fake.h"

namespace test_support {

class MicrosoftChainFake {
 public:
  explicit MicrosoftChainFake(HttpsFake& fake);

  // The hosts the chain needs an HttpsFake to serve (the probes' included).
  static std::vector<std::string> hosts();

  // Polls from now on get the tokens.
  void approve();
  // Polls get "slow_down" until approved; otherwise "authorization_pending".
  void slow_down(bool on);
  // The device-code reply leaves out "interval" / sets "expires_in".
  void device_code(std::optional<int> interval, int expires_in);
  // The token reply carries no refresh token.
  void without_refresh_token();
  // The profile answers 404: the player does not own the game.
  void without_game();
  // The player owns the game with this profile.
  void profile(std::string id, std::string name);

  std::size_t token_polls() const;

 private:
  void serve_device_code();
  void serve_profile();

  HttpsFake& fake_;
  mutable std::mutex mutex_;
  bool approved_ = false;
  bool slow_ = false;
  bool refresh_token_ = true;
  std::size_t polls_ = 0;
  std::string profile_id_ = "fedcba98765432100123456789abcdef";
  std::string profile_name_ = "Chained";
  bool owns_game_ = true;
  std::optional<int> interval_ = 1;
  int expires_in_ = 900;
};

}  // namespace test_support
