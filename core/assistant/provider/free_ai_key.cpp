#include "core/assistant/provider/free_ai_key.h"

#include <cstdlib>
#include <optional>

#include "core/assistant/provider/provider_client.h"
#include "core/base/utf8.h"
#include "core/state/secrets.h"

namespace assistant::provider {
namespace {

// The credential comes from the build configuration (never from the
// sources); a test build without one reads the test value from its
// environment, so tests can run with and without it.
std::optional<std::string> builtin_credential() {
#ifdef KESTROVE_AI_SERVICE_KEY
  return std::string(KESTROVE_AI_SERVICE_KEY);
#elif defined(KESTROVE_TESTING)
  if (const char* value = std::getenv("KESTROVE_TEST_AI_SERVICE_KEY")) return std::string(value);
  return std::nullopt;
#else
  return std::nullopt;
#endif
}

}  // namespace

Result<std::string> key(std::string_view provider_url) {
  if (!available(provider_url)) return state::get_secret(kProviderKeySecret);
  auto credential = builtin_credential();
  if (!credential || credential->empty() || !base::utf8::valid(*credential))
    return fail(std::string(kBuiltinUnavailable));
  return std::move(*credential);
}

}  // namespace assistant::provider
