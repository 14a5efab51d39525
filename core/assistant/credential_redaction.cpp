#include "core/assistant/credential_redaction.h"

#include <re2/re2.h>

#include <array>

#include "core/base/utf8.h"

namespace assistant {
namespace {

// Unicode white space, as the patterns mean it (RE2's \s is ASCII only).
#define KS_WHITE_SPACE   \
  "\\t\\n\\x{0B}\\f\\r " \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// Applied in this order: a later pass sees the markers of the earlier ones.
const std::array<const RE2*, 4>& patterns() {
  static const RE2 api_key("sk-[A-Za-z0-9_-]{12,}");
  static const RE2 assignment(
      "(?i)(?:--accessToken|access_token|refresh_token|client_token|authorization|password|"
      "passwd|sessionid)[" KS_WHITE_SPACE ":=]+[^" KS_WHITE_SPACE ",;]+");
  static const RE2 bearer("(?i)Bearer[" KS_WHITE_SPACE "]+[A-Za-z0-9._~+/=-]+");
  static const RE2 web_token("eyJ[A-Za-z0-9_-]{20,}\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+");
  static const std::array<const RE2*, 4> all = {&api_key, &assignment, &bearer, &web_token};
  return all;
}

#undef KS_WHITE_SPACE

// The first `limit` scalar values of valid UTF-8.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t offset = 0;
  for (std::size_t count = 0; count < limit && offset < text.size(); ++count)
    offset += base::utf8::decode(text.substr(offset)).length;
  return text.substr(0, offset);
}

}  // namespace

std::string redact_receipt(std::string_view text) {
  std::string current(first_characters(text, kRedactionCharacterLimit));
  const std::string marker(kRedactedCredential);
  for (const RE2* pattern : patterns()) RE2::GlobalReplace(&current, *pattern, marker);
  return current;
}

}  // namespace assistant
