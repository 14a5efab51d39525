// Region files: the header's chunk locations and each chunk's decode, as the
// world export reads them. The first two bytes choose the chunk; the rest is
// the file.
#include "core/worlds/world_export_data.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int32_t cx = data[0] % 32, cz = data[1] % 32;
  const std::filesystem::path dimension = fuzz::scratch() / "dimension";
  fuzz::write(dimension / "region" / "r.0.0.mca", fuzz::text(data + 2, size - 2));
  for (auto [x, z] : {std::pair{cx, cz}, std::pair{0, 0}}) {
    auto chunk = worlds::world_export_data::chunk(dimension, x, z);
    if (chunk && *chunk) (void)worlds::child(**chunk, "Level");
  }
  return 0;
}
