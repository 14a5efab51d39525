#pragma once
// Text that leaves the launcher (to the AI provider, into a failure report)
// is cut to a bounded length and stripped of anything shaped like a secret.

#include <string>
#include <string_view>

namespace assistant {

inline constexpr std::string_view kRedactedCredential = "[REDACTED_CREDENTIAL]";
inline constexpr std::size_t kRedactionCharacterLimit = 18000;

// The first 18,000 characters of `text` with API keys, credential
// assignments, bearer tokens and JSON Web Tokens each replaced by the marker.
// `text` must be valid UTF-8.
std::string redact_receipt(std::string_view text);

}  // namespace assistant
