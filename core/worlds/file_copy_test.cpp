/*
 * Runs copy_all on real files in a temporary folder and compares each destination with its source
 * byte for byte. The cases are a plain run, a run far larger than one flush batch, a run that has
 * to fail and a run that is cancelled. The progress callbacks fill plain vectors without a lock,
 * which holds only because copy_all calls them on the thread that called it.
 */
#include "core/worlds/file_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/worlds/save_files.h"
#include "core/worlds/world_export_data.h"
#include "tests/support/temp_dir.h"

namespace worlds {

namespace {

namespace fs = std::filesystem;

// i * 131 alone repeats every 256 bytes, so a 4 KiB block landing one place off would still match.
// The i / 4096 term prevents that: with seed 0, byte 0 is 0 and byte 4096 is 1. The seed keeps
// files of equal size apart.
std::string pattern(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xff);
  return bytes;
}

TEST(FileCopy, CopiesEveryFileWholeAndTellsProgressOnTheCallingThread) {
  test_support::TempDir dir;
  // Empty, small, one piece of the buffered copy, and more than one piece of
  // the kernel's copy.
  const std::vector<std::size_t> sizes = {0, 1, 65'536, 65'537, 300'000, 9 * 1024 * 1024 + 3};
  std::vector<worlds::Item> items;
  // The six sizes are used four times each; items 5, 11, 17 and 23 exceed the 8 MiB kernel piece.
  for (std::size_t i = 0; i < 24; ++i) {
    const fs::path source = dir / "in" / std::to_string(i);
    test_support::write_file(source, pattern(sizes[i % sizes.size()], i));
    items.push_back({source, dir / std::to_string(i)});
  }
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::size_t> told;
  ASSERT_TRUE(worlds::copy_all(items, nullptr, [&](std::size_t copied, std::size_t total) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(total, items.size());
    told.push_back(copied);
  }));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), items.size());
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  // No equal neighbours in a sorted list means the counts strictly increase.
  EXPECT_EQ(std::adjacent_find(told.begin(), told.end()), told.end());
  for (const auto& item : items)
    EXPECT_EQ(test_support::read_file(item.destination), test_support::read_file(item.source))
        << item.destination;
}

// More files than the flushes hold at once: the workers wait for a flush
// now and then, and every file still arrives whole, told once.
TEST(FileCopy, ManyMoreFilesThanOneFlushTakesAllArriveWhole) {
  test_support::TempDir dir;
  std::vector<worlds::Item> items;
  // 700 files pass the limit of 256 owed files. They total about 2 MB, so the file count makes a
  // flush due, not the byte threshold.
  for (std::size_t i = 0; i < 700; ++i) {
    const fs::path source = dir / "in" / std::to_string(i);
    test_support::write_file(source, pattern(i % 7 * 1000, i));
    items.push_back({source, dir / std::to_string(i)});
  }
  std::vector<std::size_t> told;
  ASSERT_TRUE(worlds::copy_all(
      items, nullptr, [&](std::size_t copied, std::size_t) { told.push_back(copied); }, 6));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), items.size());
  EXPECT_EQ(std::adjacent_find(told.begin(), told.end()), told.end());
  for (const auto& item : items)
    ASSERT_EQ(test_support::read_file(item.destination), test_support::read_file(item.source))
        << item.destination;
}

TEST(FileCopy, AFailureEndsTheRunLeavingNoPartialFileAndNothingOverwritten) {
  test_support::TempDir dir;
  std::vector<worlds::Item> items;
  for (std::size_t i = 0; i < 12; ++i) {
    const fs::path source = dir / "in" / std::to_string(i);
    test_support::write_file(source, pattern(200'000, i));
    items.push_back({source, dir / std::to_string(i)});
  }
  // Item 5 finds its destination taken, so the exclusive create fails with EEXIST, number 17 on
  // Linux.
  test_support::write_file(dir / "5", "keep me");
  items[8].source = "/proc/self/status";  // reports no length, then has some

  auto copied = worlds::copy_all(items, nullptr, nullptr);
  ASSERT_FALSE(copied);
  // Items 5 and 8 may fail in either order on different workers, and the run keeps only the first
  // error.
  EXPECT_TRUE(copied.error().find("os error 17") != std::string::npos ||
              copied.error() == worlds::kSourceGrew)
      << copied.error();
  EXPECT_EQ(test_support::read_file(dir / "5"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "8"));
  // Which items finished before the failure depends on timing, so only destinations that exist are
  // compared.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (i != 5 && fs::exists(items[i].destination)) {
      EXPECT_EQ(test_support::read_file(items[i].destination),
                test_support::read_file(items[i].source));
    }
}

TEST(FileCopy, ACancelStopsTheRunWithItsSentenceAndOnlyWholeFilesRemain) {
  test_support::TempDir dir;
  std::vector<worlds::Item> items;
  // 64 files are exactly one flush batch, so progress goes straight to 64. The callback then sets
  // the flag, and the check made after the threads are joined reports the cancel.
  for (std::size_t i = 0; i < 64; ++i) {
    const fs::path source = dir / "in" / std::to_string(i);
    test_support::write_file(source, pattern(100'000, i));
    items.push_back({source, dir / std::to_string(i)});
  }
  base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  auto copied = worlds::copy_all(items, cancel,
                                 [&](std::size_t done, std::size_t) { cancel->store(done >= 3); });
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), worlds::world_export_data::kCancelled);
  for (const auto& item : items)
    if (fs::exists(item.destination)) {
      EXPECT_EQ(test_support::read_file(item.destination), test_support::read_file(item.source));
    }

  // The flag is still set, and new names rule out a clash with the first run's files. The cancel
  // is seen after the destination is created, so the empty file has to be removed again.
  for (auto& item : items) item.destination += ".again";
  EXPECT_EQ(worlds::copy_all(items, cancel, nullptr).error(),
            worlds::world_export_data::kCancelled);
  for (const auto& item : items) EXPECT_FALSE(fs::exists(item.destination));
}

}  // namespace

}  // namespace worlds
