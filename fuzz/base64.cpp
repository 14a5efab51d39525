// Base64 as themes carry pictures: only the canonical spelling decodes, and
// what decodes encodes back to the same text.
#include "core/accounts/themes/base64.h"

#include <cstdlib>

#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  if (auto bytes = theme_base64::decode(text)) {
    if (theme_base64::encode(*bytes) != text) std::abort();
  }
  auto again = theme_base64::decode(theme_base64::encode(text));
  if (!again || *again != text) std::abort();
  return 0;
}
