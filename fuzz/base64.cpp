// Base64 as pictures travel: only the canonical spelling decodes, and
// what decodes encodes back to the same text.
#include "core/base/base64.h"

#include <cstdlib>

#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  if (auto bytes = base::decode(text)) {
    if (base::encode(*bytes) != text) std::abort();
  }
  auto again = base::decode(base::encode(text));
  if (!again || *again != text) std::abort();
  return 0;
}
