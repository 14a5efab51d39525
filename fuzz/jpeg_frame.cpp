// The JPEG framing walk that finds a theme background's pixel size.
#include "core/accounts/themes/jpeg_frame.h"

#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)accounts::themes::frame_size(fuzz::text(data, size));
  return 0;
}
