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
  auto strict = json_strict::parse(text);
  auto tolerant = json_strict::parse_tolerant(text);
  if (strict && !tolerant) std::abort();
  if (!strict && strict.error().empty()) std::abort();
  if (strict) {
    auto document = json_strict::Document::parse(text);
    if (!document || !document->position(document->root())) std::abort();
  }
  return 0;
}
