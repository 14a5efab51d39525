// The PNG cleaner of skins: any bytes are refused or give a clean PNG, and
// cleaning that again gives the same bytes.
#include "core/accounts/skin_png.h"

#include <cstdlib>

#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cleaned = accounts::clean_png(fuzz::text(data, size));
  if (!cleaned) return 0;
  auto again = accounts::clean_png(*cleaned);
  if (!again || *again != *cleaned) std::abort();
  return 0;
}
