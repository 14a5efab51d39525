#pragma once
// The copy engine every job that duplicates files on disk shares (instances
// taken over from other launchers, world moves, pack overrides): the kernel
// copies the bytes (a reflink where the file system can share extents), a
// few files go at once, and each file's flush runs while the next one is
// copied. Every file is created new, checked against the length its source
// had when opened, and on disk before it counts as copied.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>

#include "core/base/result.h"
#include "core/state/app_state.h"

namespace worlds {

inline constexpr unsigned kWorkers = 4;

struct Item {
  std::filesystem::path source;
  std::filesystem::path destination;  // must not exist; its folder must
};

// Told how many items are copied and flushed so far, out of how many; always
// called on the thread that called copy_all, never twice with the same count.
using Progress = std::function<void(std::size_t copied, std::size_t total)>;

// Copies one file to `destination`, which must not exist yet, and flushes it
// to disk; a partial copy is removed.
Result<void> copy_one(const std::filesystem::path& source, const std::filesystem::path& destination,
                      const base::CancelFlag& cancel);

// Copies every item, `workers` at a time, and ends at the first failure or
// cancel with its sentence once the files in flight are settled: those
// already copied stay (the caller owns the folder they are in), a failed one
// is removed. Blocks.
Result<void> copy_all(std::span<const Item> items, const base::CancelFlag& cancel,
                      const Progress& progress, unsigned workers = kWorkers);

}  // namespace worlds
