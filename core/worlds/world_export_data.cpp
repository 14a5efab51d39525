/*
 * Reads one chunk from an Anvil region file and turns block data into state texts and colours. In
 * chunk() the location entry leads to the chunk's head, the head to the payload, and the payload
 * through decompression to the decoder; each step relies on the checks before it, so their order
 * matters. The payload size is held to kChunkCap both as stored and as inflated. state() and
 * legacy() both produce block state text, the form that air() and color() take. The legacy table
 * is the only shared state, filled on first use and only read afterwards.
 */
#include "core/worlds/world_export_data.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/file_read.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/sentences.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/worlds/compression.h"
#include "platform/file_descriptor.h"

namespace worlds::world_export_data {

extern const std::string_view kLegacyBlocksJson;

namespace {

// Reaching the end of the file is not an error here: the call succeeds with got below n, so a
// caller must compare got itself. pread takes an explicit offset, so the descriptor's own position
// stays where it was.
Result<void> read_exact_at(int fd, char* out, std::size_t n, off_t at, std::size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r = platform::retry_on_eintr(
        [&] { return ::pread(fd, out + got, n - got, at + static_cast<off_t>(got)); });
    if (r < 0) return fail(base::last_os_error());
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return {};
}

// n may be at most 4, the width of the result. Bytes 00 01 02 with n = 3 give 258.
std::uint32_t big_endian(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// At most `cap + 1` bytes of an open file from its current position.
Result<std::string> read_capped(int fd, std::size_t cap) {
  std::string out;
  char piece[65536];
  // The one byte past the cap lets the caller tell a file that is too large from one that is
  // exactly full, without reading the rest of it.
  while (out.size() <= cap) {
    std::size_t want = std::min(sizeof piece, cap + 1 - out.size());
    ssize_t r = platform::retry_on_eintr([&] { return ::read(fd, piece, want); });
    if (r < 0) return fail(base::last_os_error());
    if (r == 0) break;
    out.append(piece, static_cast<std::size_t>(r));
  }
  return out;
}

const std::unordered_map<std::string, std::string>& legacy_table() {
  // A local static is initialised once, even when threads meet here. If the embedded text does not
  // parse to an object the table stays empty, and legacy() then reports every id as unmapped.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> rows;
    auto parsed = base::parse(kLegacyBlocksJson);
    if (!parsed || !parsed->is_object()) return rows;
    for (const auto& member : parsed->get_object()) {
      auto value = json::as_text(member.value());
      if (value) rows.emplace(std::string(member.key()), std::string(*value));
    }
    return rows;
  }();
  return table;
}

// Capital letters, spaces and all bytes of 0x80 and above are refused.
bool allowed_state_byte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("_:/.[]=-,").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Result<std::optional<worlds::Tag>> chunk(const std::filesystem::path& dimension_folder,
                                         std::int32_t cx, std::int32_t cz) {
  // Plain division would round towards zero and put chunk -1 in region 0; floor division gives
  // region -1, and chunk -33 gives -2.
  const std::int64_t rx = floor_div(cx, 32), rz = floor_div(cz, 32);
  // A dimension the world never entered has no folder, so no region file.
  struct stat folder {};
  if (::lstat(dimension_folder.c_str(), &folder) != 0 && errno == ENOENT)
    return std::optional<worlds::Tag>();
  KS_TRY_ASSIGN(std::filesystem::path region,
                base::safe_relative(dimension_folder, "region/r." + std::to_string(rx) + "." +
                                                          std::to_string(rz) + ".mca"));
  struct stat info {};
  if (::stat(region.c_str(), &info) != 0) return std::optional<worlds::Tag>();

  // A pipe in the save's place would hold the export at its open for good.
  auto opened = base::open_found_file(region, base::Links::refuse);
  if (!opened) return fail(std::string(kRegionUnreadable));
  platform::FileDescriptor file = std::move(opened->descriptor);
  const std::uint64_t length = opened->size;

  // Entries run along x first, 32 to a row. Chunk (-1, -1) has remainders 31 and 31, so its index
  // is 31 + 32 * 31 = 1023 and its entry starts at byte 4092.
  const std::int64_t index = floor_mod(cx, 32) + 32 * floor_mod(cz, 32);
  unsigned char entry[4];
  std::size_t got = 0;
  KS_TRY(read_exact_at(file.get(), reinterpret_cast<char*>(entry), 4, index * 4, got));
  if (got < 4) return fail(std::string(kRegionHeaderShort));
  const std::uint64_t offset = big_endian(entry, 3), count = entry[3];
  // Only an entry that is zero in both parts means an absent chunk; one with a single zero part is
  // refused by the next check.
  if (offset == 0 && count == 0) return std::optional<worlds::Tag>();
  // Sectors 0 and 1 are the file's header, so data starts at 2 at the earliest. Offset 2 with
  // count 1 needs (2 + 1) * 4096 = 12288 bytes. The sum is done in 64 bits, as a 24-bit sector
  // number times 4096 can exceed 32.
  if (offset < 2 || count < 1 || (offset + count) * kSector > length)
    return fail(std::string(kBadLocation));
  // The whole table is there: the file holds at least one sector past it.
  std::array<unsigned char, 4096> locations{};
  KS_TRY(read_exact_at(file.get(), reinterpret_cast<char*>(locations.data()), locations.size(), 0,
                       got));
  if (got < locations.size() || locations_overlap(locations))
    return fail(std::string(kBadLocation));

  unsigned char head[5];
  KS_TRY(read_exact_at(file.get(), reinterpret_cast<char*>(head), 5,
                       static_cast<off_t>(offset * kSector), got));
  // Inside the checked sectors, so a short read here is the file changing under us.
  if (got < 5) return fail(std::string(kBadLength));
  const std::uint64_t stored = big_endian(head, 4);
  // The stored length counts the compression byte but not its own four bytes, so one sector allows
  // up to 4092. Zero has to be refused here, because stored - 1 below would wrap around.
  if (stored < 1 || stored > count * kSector - 4) return fail(std::string(kBadLength));
  const std::uint8_t compression = head[4];

  std::string payload;
  // The high bit says that the payload lies in a file of its own, named by chunk and not region
  // coordinates. The low seven bits still give the compression: 0x82 is external zlib.
  if (compression & 0x80) {
    KS_TRY_ASSIGN(std::filesystem::path external,
                  base::safe_relative(dimension_folder, "region/c." + std::to_string(cx) + "." +
                                                            std::to_string(cz) + ".mcc"));
    auto outside = base::open_found_file(external, base::Links::refuse);
    if (!outside) return fail(std::string(kExternalMissing));
    KS_TRY_ASSIGN(payload, read_capped(outside->descriptor.get(), kChunkCap));
  } else {
    const std::size_t want = std::min<std::uint64_t>(stored - 1, kChunkCap + 1);
    payload.resize(want);
    KS_TRY(read_exact_at(file.get(), payload.data(), want, static_cast<off_t>(offset * kSector + 5),
                         got));
    // Cuts the string to what was really read, so that a file that ended early does not leave zero
    // bytes at the tail.
    payload.resize(got);
  }
  file.reset();
  if (payload.size() > kChunkCap) return fail(std::string(kStoredTooLarge));

  std::string inflated;
  // The mask drops the external flag, so both storage places share these cases.
  switch (compression & 0x7F) {
    case 1:
    case 2: {
      auto out = worlds::inflate_bytes(
          payload,
          (compression & 0x7F) == 1 ? worlds::Compression::gzip : worlds::Compression::zlib,
          kChunkCap);
      if (!out) {
        if (out.error().kind == worlds::InflateError::too_large)
          return fail(std::string(kInflatedTooLarge));
        return fail(std::string(kInflateFailed));
      }
      inflated = std::move(*out);
      break;
    }
    case 3:
      inflated = std::move(payload);
      break;
    default:
      return fail(std::string(kUnsupportedCompression));
  }
  // A decoding failure is passed on with the decoder's own error.
  KS_TRY_ASSIGN(worlds::Document document, worlds::decode_bounded(inflated, 1'000'000));
  return std::optional<worlds::Tag>(std::move(document.root));
}

bool locations_overlap(std::span<const unsigned char, 4096> locations) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // first sector, one past the last
  runs.reserve(1024);
  for (std::size_t i = 0; i < 1024; ++i) {
    const std::uint32_t offset = big_endian(locations.data() + 4 * i, 3);
    const std::uint32_t count = locations[4 * i + 3];
    // An entry with count 0 claims no sector and cannot overlap.
    if (count > 0) runs.emplace_back(offset, offset + count);
  }
  // Once sorted by first sector, comparing neighbours is enough: if each run starts at or after
  // the end of the one before, no two can meet. Runs 2-4 and 3-4 overlap because 3 < 4, while 2-3
  // and 3-4 only touch, the end being exclusive.
  std::sort(runs.begin(), runs.end());
  for (std::size_t i = 1; i < runs.size(); ++i)
    if (runs[i].first < runs[i - 1].second) return true;
  return false;
}

Result<std::string> state(const worlds::Tag& entry) {
  auto name = text(worlds::child(entry, "Name"));
  if (!name) return fail(std::string(kNameMissing));
  std::string out = std::move(*name);
  const worlds::Tag* properties = worlds::child(entry, "Properties");
  // Properties that are absent, not a Compound or empty all leave the bare name, without brackets.
  const auto* compound = properties ? std::get_if<worlds::Compound>(&properties->value) : nullptr;
  if (compound && !compound->entries.empty()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const worlds::NamedTag& property : compound->entries) {
      const auto* value = std::get_if<worlds::String>(&property.tag.value);
      if (!base::utf8::valid(property.name) || !value || !base::utf8::valid(value->bytes))
        return fail(std::string(kBadProperty));
      pairs.emplace_back(property.name, value->bytes);
    }
    // Sorting gives one block state one text, whatever order the save stored its properties in.
    std::sort(pairs.begin(), pairs.end());
    out += '[';
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i) out += ',';
      out += pairs[i].first;
      out += '=';
      out += pairs[i].second;
    }
    out += ']';
  }
  // Checks the finished text, so the limit of 512 bytes covers name, properties and punctuation
  // together.
  if (out.size() > 512 || !std::all_of(out.begin(), out.end(), [](char c) {
        return allowed_state_byte(static_cast<unsigned char>(c));
      }))
    return fail(std::string(kBadStateText));
  return out;
}

Result<std::string> legacy(std::uint16_t id, std::uint8_t meta) {
  // The key is decimal, such as "17:12", and must match exactly; a missing metadata value does not
  // fall back to 0.
  const std::string key = std::to_string(id) + ":" + std::to_string(meta);
  const auto& table = legacy_table();
  if (auto it = table.find(key); it != table.end()) return it->second;
  return fail(base::fill(kLegacyUnmapped, {std::to_string(id), std::to_string(meta)}));
}

bool air(std::string_view state_text) {
  return state_text == "minecraft:air" || state_text == "minecraft:cave_air" ||
         state_text == "minecraft:void_air";
}

Color color(std::string_view state_text) {
  // Without a '[' find returns npos and the whole text is kept. Cutting the properties keeps a
  // value such as "water" from choosing the colour.
  std::string_view cut = state_text.substr(0, state_text.find('['));
  auto has = [cut](std::string_view part) { return cut.find(part) != std::string_view::npos; };
  // The first match wins, so the order of these tests decides: sandstone is coloured as sand and
  // not stone, crimson_planks as planks and not crimson.
  if (has("water")) return {57, 112, 184};
  if (has("lava")) return {240, 111, 32};
  if (has("grass") || has("leaves") || has("moss")) return {99, 143, 70};
  if (has("sand") && !has("soul")) return {214, 199, 147};
  if (has("snow") || has("quartz") || has("white")) return {224, 229, 225};
  if (has("dirt") || has("mud")) return {129, 94, 65};
  if (has("log") || has("planks") || has("wood")) return {160, 125, 78};
  if (has("glass") || has("ice")) return {151, 197, 208};
  if (has("netherrack") || has("crimson")) return {123, 61, 60};
  if (has("stone") || has("ore") || has("gravel")) return {132, 135, 138};
  // Names that match nothing get a colour from their hash, the same on every run. Each channel
  // falls in 80 to 199; a digest byte of 255 gives 255 % 120 + 80 = 95.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(cut.data()), cut.size(), digest);
  return {static_cast<std::uint8_t>(digest[0] % 120 + 80),
          static_cast<std::uint8_t>(digest[1] % 120 + 80),
          static_cast<std::uint8_t>(digest[2] % 120 + 80)};
}

std::optional<std::int32_t> number(const worlds::Tag* value) {
  if (!value) return std::nullopt;
  if (auto* b = std::get_if<std::int8_t>(&value->value)) return *b;
  if (auto* s = std::get_if<std::int16_t>(&value->value)) return *s;
  if (auto* i = std::get_if<std::int32_t>(&value->value)) return *i;
  return std::nullopt;
}

std::optional<std::string> text(const worlds::Tag* value) {
  if (!value) return std::nullopt;
  const auto* s = std::get_if<worlds::String>(&value->value);
  if (!s || !base::utf8::valid(s->bytes)) return std::nullopt;
  return s->bytes;
}

Result<void> cancelled(const base::CancelFlag& flag) {
  // A null flag counts as not cancelled.
  if (flag && flag->load()) return fail(std::string(kCancelled));
  return {};
}

}  // namespace worlds::world_export_data
