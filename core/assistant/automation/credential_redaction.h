#pragma once
// Text that leaves the launcher (to the AI provider, into a failure report)
// is cut to a bounded length and stripped of anything shaped like a secret.

#include <string>
#include <string_view>

#include "core/base/json.h"

namespace assistant::automation {

inline constexpr std::string_view kRedactedCredential = "[REDACTED_CREDENTIAL]";
inline constexpr std::size_t kRedactionCharacterLimit = 18000;

// `text` with API keys, credential assignments (a header's "Bearer" and its
// token with them), bearer tokens, JSON Web Tokens and the string values of
// JSON members named after a credential each replaced by the marker; no cut.
// Linear in the length of `text`, which must be valid UTF-8.
std::string redact_credentials(std::string_view text);

// The first 18,000 characters of `text`, redacted as above. A secret that
// runs across the cut is replaced whole, so the text then ends with the
// marker and no head of it is kept. `text` must be valid UTF-8.
std::string redact_receipt(std::string_view text);

// `value` with each of its texts (at any depth, member names aside) passed
// through redact_credentials on its own, so that no match can take a
// quote of the JSON text along.
json::value redact_values(json::value value);

}  // namespace assistant::automation
