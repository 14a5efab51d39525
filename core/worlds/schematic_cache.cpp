/*
 * Loads a schematic file into a grid, with a mesh on request, and keeps recent results in one
 * cache for the whole process. A file is read in full and hashed on each call; the hash then
 * decides whether parsing can be skipped. Entries move to the back when used and are dropped from
 * the front when there are too many or they weigh too much. The thread's BUDGET sets the size
 * limit and is part of the key, so it has to be in place before the call.
 */
#include "core/worlds/schematic_cache.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/base/file_hash.h"
#include "core/base/file_read.h"
#include "core/base/sentences.h"
#include "core/worlds/schematic_library.h"
#include "core/worlds/schematic_preview_mesh.h"
#include "platform/file_descriptor.h"

namespace worlds::schematics {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kEntryOverhead = 512;
constexpr std::uint64_t kPaletteNameOverhead = 32;
constexpr std::uint64_t kBytesPerCell = 6;

// Holds a grid or the error parsing gave, so a bad file is not parsed again while its entry lasts.
// The mesh stays null until a caller first needs it.
struct Cached {
  std::string key;
  std::variant<std::shared_ptr<const Grid>, ParseError> result;
  std::shared_ptr<const std::string> mesh;
  std::uint64_t weight = kEntryOverhead;
};

struct Cache {
  std::mutex mutex;
  std::deque<Cached> entries;  // least recently used at the front
};

Cache& cache() {
  static Cache instance;
  return instance;
}

// Drops entries from the front until the count and the weight fit; the
// entry stored last sits at the back and goes last.
void trim_cache(std::deque<Cached>& entries) {
  auto total = [&] {
    std::uint64_t sum = 0;
    for (const Cached& entry : entries) sum += entry.weight;
    return sum;
  };
  // An entry that alone outweighs kCacheWeight is dropped too, leaving the cache empty.
  while (!entries.empty() && (entries.size() > kCachedGrids || total() > kCacheWeight))
    entries.pop_front();
}

std::unexpected<ParseError> system_failure(std::string text) {
  return refuse(std::move(text), Refusal::malformed);
}

// The message gives the limit in whole MiB, rounded down.
std::unexpected<ParseError> over_input_budget(std::uint64_t input_bytes) {
  return refuse(base::fill(kFileOverInputBudget, {std::to_string(input_bytes / 1'048'576)}),
                Refusal::budget);
}

// The file's bytes within the budget's input_bytes, its size checked before
// anything is read and one byte more telling a file that grew apart.
ParseResult<std::string> read_within(const fs::path& path, std::uint64_t input_bytes) {
  auto found = base::open_found_file(path, base::Links::refuse);
  if (!found) return system_failure(std::move(found).error());
  if (found->size > input_bytes) return over_input_budget(input_bytes);
  // With a budget of 100 the limit is 101: a file of 100 bytes ends with one byte free, while one
  // that has grown to 150 fills all 101 and is refused.
  const std::size_t limit = static_cast<std::size_t>(input_bytes) + 1;
  std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(found->size) + 1, limit), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used >= limit) return over_input_budget(input_bytes);
      // Needed only if the file grew after it was opened. Adds at least 64 KiB or half of what was
      // read, but never goes past the limit.
      bytes.resize(std::min(limit, used + std::max<std::size_t>(65'536, used / 2)));
    }
    const ssize_t got = platform::retry_on_eintr(
        [&] { return ::read(found->descriptor.get(), bytes.data() + used, bytes.size() - used); });
    if (got < 0) return system_failure(base::last_os_error());
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > input_bytes) return over_input_budget(input_bytes);
  bytes.resize(used);
  return bytes;
}

}  // namespace

// A single permit shared by the whole process, so one holder at a time.
base::AsyncSemaphore& worker() {
  static base::AsyncSemaphore permits(1);
  return permits;
}

// The volume limit goes into the hash, so the same file under another limit gets its own entry and
// a stored refusal does not outlive a larger budget. The shifts fix the byte order on any machine.
std::string cache_key(std::string_view bytes, std::string_view extension,
                      std::uint64_t max_volume) {
  std::array<unsigned char, 8> volume{};
  for (std::size_t i = 0; i < volume.size(); ++i)
    volume[i] = static_cast<unsigned char>(max_volume >> (8 * i));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  // A failure in any OpenSSL step is thrown as bad_alloc, so no partial digest can become a key.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestUpdate(context.get(), extension.data(), extension.size()) != 1 ||
      EVP_DigestUpdate(context.get(), volume.data(), volume.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
    throw std::bad_alloc();
  return base::hex_digest(digest.data(), length);
}

// An estimate in bytes: 1,000 cells, no thumbnail and one palette name of 15 characters weigh
// 6,000 + 512 + 15 + 32 = 6,559.
std::uint64_t grid_weight(const Grid& grid) {
  std::uint64_t weight = kBytesPerCell * grid.cells.size() + grid.thumbnail.size() + kEntryOverhead;
  for (const std::string& name : grid.palette) weight += name.size() + kPaletteNameOverhead;
  return weight;
}

ParseResult<LoadedGrid> grid_file(const fs::path& game_dir, std::string_view name, bool need_mesh) {
  auto path = item_path(game_dir, name);
  if (!path) return system_failure(std::move(path).error());
  const RenderBudget& budget = BUDGET;
  // Reading and hashing happen before the lock, so a slow disk does not hold up other callers.
  KS_TRY_ASSIGN(std::string bytes, read_within(*path, budget.input_bytes));
  const std::string extension_text = extension(name).value_or("");
  std::string key = cache_key(bytes, extension_text, budget.max_volume);

  Cache& shared = cache();
  // Held through parsing and meshing, so two callers with the same file cannot both do the work;
  // the second finds the entry.
  std::lock_guard lock(shared.mutex);
  std::deque<Cached>& entries = shared.entries;
  Cached entry;
  if (auto hit = std::find_if(entries.begin(), entries.end(),
                              [&](const Cached& cached) { return cached.key == key; });
      hit != entries.end()) {
    // Taken out here and pushed to the back at the end, which marks it as used last.
    entry = std::move(*hit);
    entries.erase(hit);
  } else {
    entry.key = key;
    if (auto parsed = parse(bytes, extension_text)) {
      auto grid = std::make_shared<const Grid>(std::move(*parsed));
      entry.weight = grid_weight(*grid);
      entry.result = std::move(grid);
    } else {
      // A stored error keeps the default weight of kEntryOverhead.
      entry.result = std::move(parsed).error();
    }
  }
  // The bytes are not needed past the parse; the lock is held a while yet.
  std::string().swap(bytes);

  // Points into `entry`, so the answer has to be built before the entry is moved into the deque.
  const auto* grid = std::get_if<std::shared_ptr<const Grid>>(&entry.result);
  if (grid && need_mesh && !entry.mesh) {
    auto built = mesh(**grid);
    if (!built) {
      // The grid is still good and is kept without a mesh; a later call that needs one tries
      // again.
      entries.push_back(std::move(entry));
      trim_cache(entries);
      return refuse(std::move(built).error(), Refusal::budget);
    }
    // Added only when a mesh is first built, so it is never counted twice.
    entry.weight += built->size();
    entry.mesh = std::make_shared<const std::string>(std::move(*built));
  }

  // Shares ownership of the grid and mesh, so the caller's copy survives even if trimming drops
  // the entry.
  ParseResult<LoadedGrid> answer =
      grid ? ParseResult<LoadedGrid>(LoadedGrid{key, *grid, entry.mesh})
           : ParseResult<LoadedGrid>(std::unexpected(std::get<ParseError>(entry.result)));
  entries.push_back(std::move(entry));
  trim_cache(entries);
  return answer;
}

// Keys come in order of use, the next to be dropped first.
std::vector<std::string> cached_keys() {
  Cache& shared = cache();
  std::lock_guard lock(shared.mutex);
  std::vector<std::string> keys;
  keys.reserve(shared.entries.size());
  for (const Cached& cached : shared.entries) keys.push_back(cached.key);
  return keys;
}

}  // namespace worlds::schematics
