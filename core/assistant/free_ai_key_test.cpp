/*
 * Checks which credential free_ai::key picks for an address: the build's own, read from an
 * environment variable, for the built-in service, and the stored player key for other addresses.
 */
#include "core/assistant/free_ai_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/assistant/provider_client.h"
#include "core/net/service_addresses.h"
#include "core/state/secrets.h"
#include "tests/support/secret_lock.h"

namespace {

const std::string kBuiltin(services::kAiService);

TEST(FreeAiKey, BuiltinServiceUsesTheBuildCredentialAndNeverTheKeychain) {
  test_support::SecretLock held(free_ai::kProviderKeySecret);
  ASSERT_TRUE(model::set_secret(free_ai::kProviderKeySecret, "player-own-key"));

  ::unsetenv("KESTROVE_TEST_AI_SERVICE_KEY");
  EXPECT_EQ(free_ai::key(kBuiltin + "/v1/").error(), free_ai::kBuiltinUnavailable);
  ::setenv("KESTROVE_TEST_AI_SERVICE_KEY", "\xff\xfe not text", 1);
  // A variable that is set but holds bytes that are not valid UTF-8 gives the same error as an
  // unset one.
  EXPECT_EQ(free_ai::key(kBuiltin).error(), free_ai::kBuiltinUnavailable);
  ::setenv("KESTROVE_TEST_AI_SERVICE_KEY", "built-in-test-credential", 1);
  for (const std::string& address : {kBuiltin, kBuiltin + "/", kBuiltin + "/v1", kBuiltin + "/v1/"})
    EXPECT_EQ(free_ai::key(address).value_or("?"), "built-in-test-credential") << address;

  // Anything else is the player's provider and uses the player's key.
  std::string upper = kBuiltin;
  // Changing the case of one character is enough to stop the match, so the comparison must stay
  // exact.
  upper[8] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[8])));
  for (const std::string& address :
       {upper, kBuiltin + ":443", std::string("https://example.org/v1")})
    EXPECT_EQ(free_ai::key(address).value_or("?"), "player-own-key") << address;

  ASSERT_TRUE(model::delete_secret(free_ai::kProviderKeySecret));
  EXPECT_EQ(free_ai::key("https://example.org").error(), model::kSecretNotFound);
  // With the player's key deleted the built-in address still answers, which shows that it does not
  // depend on that key.
  EXPECT_EQ(free_ai::key(kBuiltin).value_or("?"), "built-in-test-credential");
  ::unsetenv("KESTROVE_TEST_AI_SERVICE_KEY");
}

}  // namespace
