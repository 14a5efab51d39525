// The strict JSON reader and the tolerant one: any text is a value or a
// refusal with a sentence, and a value the strict reader takes the tolerant
// one takes too.
#include "core/base/strict_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = base::parse(text);
  auto tolerant = base::parse_tolerant(text);
  if (strict && !tolerant) std::abort();
  if (!strict && strict.error().empty()) std::abort();
  if (strict) {
    auto document = base::Document::parse(text);
    if (!document || !document->position(document->root())) std::abort();
  }
  return 0;
}
