// What a hostile schematic can make the parser hold: the heap in use during
// a parse, measured through the address sanitizer's allocation hooks, stays
// within the decompressed bytes plus the budget's allocation estimate.

#include <gtest/gtest.h>

#include <atomic>

#include "core/worlds/compression.h"
#include "core/worlds/schematic_grid.h"
#include "core/worlds/schematic_readers.h"
#include "core/worlds/schematic_scan.h"
#include "tests/support/schematic_files.h"
#include "tests/support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (GCC ships no header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
// The free hook receives only a pointer, so on_free asks the runtime for the block's size.
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
// Without this macro the counters and hooks are left out and the test skips itself.
#define KS_HEAP_HOOKS 1
#endif

namespace worlds::schematics {
namespace {

using namespace test_support::nbt_json;
using test_support::nbt_json::list;
using test_support::nbt_json::string;

#ifdef KS_HEAP_HOOKS
// Gates both hooks, so allocations made by the test framework and the fixtures stay out of the
// measurement.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> in_use{0};
// Highest value in_use has reached since peak_growth last reset it.
std::atomic<std::int64_t> peak{0};

// Runs inside the allocator, so it touches only atomics; allocating here would call the hook
// again.
void on_malloc(const volatile void*, std::size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  // fetch_add returns the old total, so the size is added once more to get the new one.
  const std::int64_t now = in_use.fetch_add(static_cast<std::int64_t>(size)) + size;
  std::int64_t seen = peak.load();
  // Raises the peak without a lock. A failed exchange reloads seen, and the loop ends once another
  // thread has stored a peak at least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void on_free(const volatile void* pointer) {
  if (!counting.load(std::memory_order_relaxed) || !pointer) return;
  in_use.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer)));
}

// The most the heap grew by while `work` ran.
template <class Work>
std::int64_t peak_growth(Work&& work) {
  // Static, so the hooks are installed once for the whole process; installing them on each call
  // could count every allocation several times.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  EXPECT_TRUE(installed);
  // Both counters are cleared before counting starts, which makes the result growth relative to
  // this moment and not total heap size.
  in_use = 0;
  peak = 0;
  counting = true;
  work();
  counting = false;
  return peak.load();
}
#endif

// Writes or builds each input, parses it under a reduced budget, and checks the error, its kind
// and the heap peak. The expected error matters as much as the peak: it shows which limit stopped
// the parse.
TEST(SchematicMemory, HostileFilesStayWithinTheBudget) {
#ifndef KS_HEAP_HOOKS
  GTEST_SKIP() << "needs the address sanitizer's allocation hooks";
#else
  test_support::TempDir dir;
  auto strings = [](std::size_t n, std::size_t length) {
    json::array items(n, json::value(json::string(std::string(length, 's'))));
    return list("string", std::move(items));
  };
  auto empties = [](std::size_t n) {
    json::array items(n, json::value(json::object()));
    return list("compound", std::move(items));
  };
  // A quarter of the default budget keeps the fixtures small.
  RenderBudget budget = kDefaultBudget;
  // 4 MiB for the decompressed bytes and 6 MiB for the allocation estimate, so the heap may grow
  // by 10 MiB at most.
  budget.nbt_bytes = 4 * 1'048'576;
  budget.allocation = 6 * 1'048'576;
  // parse takes no budget argument, so the reduced limits reach it through this guard, which has
  // to stay alive across the parses below.
  const BudgetGuard guard(budget);
  // 2,000,000 bytes as an array. Two of them still fit the 4 MiB of decompressed data, so that
  // case has to be refused by the allocation estimate.
  std::vector<std::int64_t> longs(250'000, -1);
  // Either doc or raw supplies the input: a null doc means the raw bytes are parsed as they stand.
  struct Hostile {
    std::string label;
    json::value doc;
    std::string raw;
    std::string error;
    Refusal kind;
  };
  // Cases come in pairs around the estimate: 24,000 strings of 160 bytes take about 3.9 MB of the
  // 4 MiB allowed and must fail on allocation, while 100 bytes each must get as far as the format
  // check. The 64-cube region has one palette entry, so it needs 262,144 × 2 / 64 = 8,192 longs
  // and fails on the length of its array. Raw strings carry explicit lengths because they contain
  // zero bytes.
  std::vector<Hostile> files = {
      {"two arrays charged twice",
       root_document(compound({{"a", long_array(longs)}, {"b", long_array(longs)}})), "",
       std::string(kAllocationExceeded), Refusal::budget},
      {"long strings", root_document(compound({{"s", strings(24'000, 160)}})), "",
       std::string(kAllocationExceeded), Refusal::budget},
      {"strings the estimate allows", root_document(compound({{"s", strings(24'000, 100)}})), "",
       "无法识别 schem 的方块结构，文件可能已损坏或使用暂不支持的格式。", Refusal::malformed},
      {"empty compounds", root_document(compound({{"c", empties(45'000)}})), "",
       "无法识别 schem 的方块结构，文件可能已损坏或使用暂不支持的格式。", Refusal::malformed},
      {"one array the estimate allows",
       root_document(compound(
           {{"Version", int_(6)},
            {"Regions",
             compound(
                 {{"r", compound({{"Position", vec3(0, 0, 0)},
                                  {"Size", vec3(64, 64, 64)},
                                  {"BlockStatePalette",
                                   list("compound", json::array{entries(
                                                        {{"Name", string("minecraft:stone")}})})},
                                  {"BlockStates", long_array(longs)}})}})}})),
       "", std::string(kBlockStatesLength), Refusal::malformed},
      {"array claiming 2 GiB",
       {},
       std::string("\x0a\x00\x00\x07\x00\x01"
                   "a\x7f\xff\xff\xff",
                   11),
       std::string(kArrayTooLarge),
       Refusal::budget},
      {"list claiming 100,000 compounds",
       {},
       std::string("\x0a\x00\x00\x09\x00\x01"
                   "a\x0a\x00\x01\x86\xa0",
                   13),
       std::string(kScanIncomplete),
       Refusal::malformed},
      {"gzip bomb",
       {},
       compress(std::string(16 * 1'048'576, '\0'), Compression::gzip, 9),
       "原理图解压后超过 4 MB，为控制内存占用不生成预览。",
       Refusal::budget},
  };
  std::vector<test_support::NbtFile> written;
  // Files are named by their index in the full list, so the read below finds the right one even
  // though raw cases write none.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!files[i].doc.is_null())
      written.push_back({dir / ("hostile-" + std::to_string(i)), files[i].doc, true});
  ASSERT_TRUE(test_support::write_nbt_files(written));

  for (std::size_t i = 0; i < files.size(); ++i) {
    const Hostile& file = files[i];
    const std::string bytes = file.doc.is_null()
                                  ? file.raw
                                  : test_support::read_file(dir / ("hostile-" + std::to_string(i)));
    ASSERT_FALSE(bytes.empty()) << file.label;
    // A placeholder made before counting starts; the lambda assigns the real result, which
    // outlives the measurement.
    ParseResult<Grid> grid = refuse("", Refusal::malformed);
    // The input bytes are already in memory here, so only what parse itself allocates is counted.
    const std::int64_t growth = peak_growth([&] { grid = parse(bytes, "schem"); });
    // Stops the test if a file parses after all, since error() below needs a failed result.
    ASSERT_FALSE(grid) << file.label;
    EXPECT_EQ(grid.error().sentence, file.error) << file.label;
    EXPECT_EQ(grid.error().kind, file.kind) << file.label;
    // The inflated text is held beside the values at most once.
    const auto limit = static_cast<std::int64_t>(budget.nbt_bytes + budget.allocation);
    EXPECT_LE(growth, limit) << file.label;
    std::printf("%-34s heap growth %7.2f MiB\n", file.label.c_str(), growth / 1048576.0);
  }
#endif
}

}  // namespace
}  // namespace worlds::schematics
