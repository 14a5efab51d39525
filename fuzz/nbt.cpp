// The bounded NBT reader: any bytes are a document or a refusal, and a
// document written back reads as the same document.
#include "core/worlds/nbt.h"

#include <cstdlib>

#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = worlds::decode_bounded(fuzz::text(data, size), 100'000);
  if (!document) {
    if (document.error().empty()) std::abort();
    return 0;
  }
  std::string written = worlds::document(document->name, document->root);
  auto again = worlds::decode_bounded(written, 100'000);
  if (!again || again->name != document->name || !(again->root == document->root)) std::abort();
  return 0;
}
