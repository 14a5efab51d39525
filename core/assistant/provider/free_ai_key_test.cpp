#include "core/assistant/provider/free_ai_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/assistant/provider/provider_client.h"
#include "core/net/service_addresses.h"
#include "core/state/secrets.h"
#include "tests/support/secret_lock.h"

namespace assistant::provider {

namespace {

const std::string kBuiltin(net::kAiService);

TEST(FreeAiKey, BuiltinServiceUsesTheBuildCredentialAndNeverTheKeychain) {
  test_support::SecretLock held(assistant::provider::kProviderKeySecret);
  ASSERT_TRUE(state::set_secret(assistant::provider::kProviderKeySecret, "player-own-key"));

  ::unsetenv("KESTROVE_TEST_AI_SERVICE_KEY");
  EXPECT_EQ(assistant::provider::key(kBuiltin + "/v1/").error(),
            assistant::provider::kBuiltinUnavailable);
  ::setenv("KESTROVE_TEST_AI_SERVICE_KEY", "\xff\xfe not text", 1);
  EXPECT_EQ(assistant::provider::key(kBuiltin).error(), assistant::provider::kBuiltinUnavailable);
  ::setenv("KESTROVE_TEST_AI_SERVICE_KEY", "built-in-test-credential", 1);
  for (const std::string& address : {kBuiltin, kBuiltin + "/", kBuiltin + "/v1", kBuiltin + "/v1/"})
    EXPECT_EQ(assistant::provider::key(address).value_or("?"), "built-in-test-credential")
        << address;

  // Anything else is the player's provider and uses the player's key.
  std::string upper = kBuiltin;
  upper[8] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[8])));
  for (const std::string& address :
       {upper, kBuiltin + ":443", std::string("https://example.org/v1")})
    EXPECT_EQ(assistant::provider::key(address).value_or("?"), "player-own-key") << address;

  ASSERT_TRUE(state::delete_secret(assistant::provider::kProviderKeySecret));
  EXPECT_EQ(assistant::provider::key("https://example.org").error(), state::kSecretNotFound);
  EXPECT_EQ(assistant::provider::key(kBuiltin).value_or("?"), "built-in-test-credential");
  ::unsetenv("KESTROVE_TEST_AI_SERVICE_KEY");
}

}  // namespace

}  // namespace assistant::provider
