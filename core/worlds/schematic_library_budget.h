#pragma once
// Stand-in for the parser's limits until the parser lands: the default
// budget, whatever the machine.

#include <cstdint>

namespace worlds::schematics {

struct RenderBudget {
  std::uint64_t input_bytes = 8'388'608;
  std::uint64_t nbt_bytes = 16'777'216;
  std::uint64_t max_volume = 262'144;
  std::uint64_t max_blocks = 100'000;
  std::uint64_t max_faces = 60'000;
  std::uint64_t allocation = 25'165'824;
  std::uint64_t array_items = 1'000'000;
  std::uint32_t max_dimension = 512;
};

inline RenderBudget detail_budget() {
  return {};
}

}  // namespace worlds::schematics
