#pragma once
// Schematic files (Sponge, Litematica, MCEdit/Schematica) read into a box of
// palette indices with their colours, under the limits of the budget in
// force on the calling thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/result.h"
#include "core/worlds/schematic_geometry.h"

namespace worlds::schematics {

// One set of parse and render limits.
struct RenderBudget {
  std::uint64_t input_bytes = 8'388'608;
  std::size_t nbt_bytes = 16'777'216;
  std::size_t max_volume = 262'144;
  std::size_t max_blocks = 100'000;
  std::size_t max_faces = 60'000;
  std::size_t allocation = 25'165'824;
  std::size_t array_items = 1'000'000;
  std::uint32_t max_dimension = 512;
  bool operator==(const RenderBudget&) const = default;
};

inline constexpr RenderBudget kDefaultBudget{};
inline constexpr RenderBudget kMediumDetailBudget{16'777'216, 33'554'432, 1'048'576,  250'000,
                                                  100'000,    50'331'648, 16'000'000, 1024};
inline constexpr RenderBudget kLargeDetailBudget{16'777'216, 50'331'648, 2'097'152,  500'000,
                                                 200'000,    75'497'472, 16'000'000, 1024};

// The budget in force on this thread; every thread starts with the default.
// Install another one with BudgetGuard, never by assignment, so that it is
// put back on every way out.
extern thread_local constinit RenderBudget BUDGET;

// Installs a budget for its lifetime and puts the previous one back.
class BudgetGuard {
 public:
  explicit BudgetGuard(const RenderBudget& budget);
  ~BudgetGuard();
  BudgetGuard(const BudgetGuard&) = delete;
  BudgetGuard& operator=(const BudgetGuard&) = delete;

 private:
  RenderBudget previous_;
};

// The budget for this machine's memory: the default, or one of the two
// detail columns.
RenderBudget detail_budget();

// What a refusal is, for callers that treat limits differently from damage.
enum class Refusal : std::uint8_t {
  // Damaged, incomplete or unsupported content; also an image encoder failure.
  malformed,
  // A limit that no budget changes: nesting depth, node count, list length,
  // palette, property and region counts.
  fixed_limit,
  // A field of the budget in force (input_bytes, nbt_bytes, allocation,
  // array_items, max_dimension, max_volume, max_blocks).
  budget,
};

using ParseError = ErrorWithKind<Refusal>;
template <class T>
using ParseResult = ResultWithKind<T, Refusal>;

inline std::unexpected<ParseError> refuse(std::string sentence, Refusal kind) {
  return std::unexpected(ParseError(std::move(sentence), kind));
}

// One parsed schematic; shared read-only once built.
struct Grid {
  std::string format;                // "Sponge v2", "Litematica v6", "MCEdit / Schematica"
  Dimensions dimensions;             // each side 1 to max_dimension
  std::vector<std::string> palette;  // entry 0 is "minecraft:air"
  std::vector<std::uint16_t> cells;  // palette index per cell, in cell order
  std::vector<CellColor> colors;     // per cell, 0 for an empty one
  std::uint64_t blocks = 0;          // cells whose colour is not 0
  std::uint64_t faces = 0;           // faces not covered by a non-empty neighbour
  std::string thumbnail;             // PNG data URL, or empty when none was drawn
};

// `extension` is the file's canonical extension ("schem", "schematic",
// "litematic" or empty); it only appears in the sentence for an unknown file.
ParseResult<Grid> parse(std::string_view bytes, std::string_view extension);

// Block state names while a file is read; starts as ["minecraft:air"].
struct StatePalette {
  StatePalette();
  std::vector<std::string> names;
  std::unordered_map<std::string, std::uint16_t> index;
};

inline constexpr std::size_t kMaxPaletteNames = 4096;  // besides air

// The palette index of a name: 0 for air and structure void, an earlier
// index for a name seen before, else a new one.
ParseResult<std::uint16_t> intern(StatePalette& palette, std::string_view name);

// The cell count of a box, or the budget's refusal.
ParseResult<std::uint64_t> dimensions(std::uint64_t x, std::uint64_t y, std::uint64_t z);

// Colours, counts and the thumbnail of a box whose cells are read.
ParseResult<Grid> finish_states(std::string format, Dimensions box,
                                std::vector<std::string> palette, std::vector<std::uint16_t> cells);

}  // namespace worlds::schematics
