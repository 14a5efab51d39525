// The ZIP of a save: every file, or with a box only what the box needs, the
// region files cut down to the chunks that touch it.

#include "core/worlds/zip_export.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <deque>

#include "core/base/file_read.h"
#include "core/base/utf8.h"
#include "core/worlds/parallel_deflate.h"
#include "core/worlds/world_export_data.h"
#include "core/worlds/zip_writer.h"
#include "platform/file_descriptor.h"

namespace worlds {
namespace {

namespace wed = worlds::world_export_data;
namespace fs = std::filesystem;

// The size of the buffer zip_world shares with clip_region and copy_range; copy_range reads up to
// this much at once, so the buffer must not be smaller.
constexpr std::size_t kPiece = 64 * 1024;
constexpr int kLevel = 6;
// Two sectors: 1024 four-byte chunk locations, then 1024 four-byte timestamps.
constexpr std::size_t kHeader = 8192;
constexpr std::size_t kSector = 4096;

// A signed 32-bit decimal with an optional sign and at least one digit.
std::optional<std::int32_t> decimal(std::string_view text) {
  // from_chars takes a minus sign but no plus, so the plus is stripped by hand.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // Refuses "+", "++1" and "+-1", which stripping one plus would otherwise let through or leave
  // empty.
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value beyond 32 bits sets the error, and trailing text such as the "x" of "1x" leaves `end`
  // short of the text's end.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts: "r.0.-1.mca" gives four parts, "a." gives "a" and "", and an empty name gives
// one empty part. The parts are views into `name`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    // For the last part `dot` is npos, and substr cuts the huge length down to what is left.
    parts.push_back(name.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Looks just at the front of the path, so a dimension's folder must be stripped first.
bool chunk_folder(std::string_view rest) {
  return rest.starts_with("region/") || rest.starts_with("entities/") || rest.starts_with("poi/");
}

// Any other name, not just the main dimension's, gives an empty prefix and so selects the folders
// at the save's root.
std::string_view dimension_prefix(std::string_view dimension) {
  if (dimension == "nether") return "DIM-1/";
  if (dimension == "end") return "DIM1/";
  return "";
}

// Reads at explicit offsets but writes at the current position of `to`, so successive calls
// append. Each round asks for at most kPiece bytes, and a short read simply moves `at` forward by
// what came.
Result<void> copy_range(int from, int to, std::uint64_t at, std::uint64_t length,
                        const base::CancelFlag& cancel, std::vector<char>& buffer) {
  while (length > 0) {
    KS_TRY(wed::cancelled(cancel));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
    ssize_t got = platform::retry_on_eintr(
        [&] { return ::pread(from, buffer.data(), want, static_cast<off_t>(at)); });
    if (got < 0) return fail(base::last_os_error());
    if (got == 0) return fail(std::string(kClipBadLocation));  // shrank under us
    if (!platform::write_all(to, {buffer.data(), static_cast<std::size_t>(got)}))
      return fail(base::last_os_error());
    at += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return {};
}

// The region file cut down to the chunks that touch the box, packed from
// sector 2, each keeping its bytes, sector count and timestamp.
Result<void> clip_region(const fs::path& region, const fs::path& clipped, const Bounds& box,
                         const base::CancelFlag& cancel, std::vector<char>& buffer) {
  const std::string file_name = region.filename().string();
  if (!base::utf8::valid(file_name)) return fail(std::string(kRegionNameInvalid));
  const auto parts = split_dots(file_name);
  // The first part and the extension are not checked here: "r.-1.2.mca" gives region x -1 and z 2.
  if (parts.size() < 3) return fail(std::string(kRegionCoordinatesInvalid));
  auto rx = decimal(parts[1]), rz = decimal(parts[2]);
  if (!rx || !rz) return fail(std::string(kRegionCoordinatesInvalid));

  KS_TRY_ASSIGN(base::FoundFile opened, base::open_found_file(region, base::Links::refuse));
  const platform::FileDescriptor in = std::move(opened.descriptor);
  const std::uint64_t length = opened.size;
  std::array<unsigned char, kHeader> old_header{};
  std::size_t got = 0;
  // pread may return less than asked, so this repeats until both sectors are in. End of file and a
  // read error both count as a short header.
  while (got < kHeader) {
    ssize_t r = platform::retry_on_eintr([&] {
      return ::pread(in.get(), old_header.data() + got, kHeader - got, static_cast<off_t>(got));
    });
    if (r <= 0) return fail(std::string(wed::kRegionHeaderShort));
    got += static_cast<std::size_t>(r);
  }
  // Tested before the output is opened, so a table with overlaps creates no file.
  if (wed::locations_overlap(std::span(old_header).first<4096>()))
    return fail(std::string(kClipBadLocation));

  platform::FileDescriptor out(platform::retry_on_eintr(
      [&] { return ::open(clipped.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  if (!out.valid()) return fail(base::last_os_error());
  // Zeros hold the place of the two header sectors so that chunks can be appended behind them.
  // Slots of chunks left out stay zero, which marks them as absent.
  std::array<unsigned char, kHeader> header{};
  if (!platform::write_all(out.get(), {reinterpret_cast<const char*>(header.data()), kHeader}))
    return fail(base::last_os_error());

  // Block bounds become chunk bounds, both ends included. Blocks -20 to 40 give chunks -2 to 2;
  // plain division would give -1 and lose a chunk.
  const std::int64_t cx0 = wed::floor_div(box.min_x, 16), cx1 = wed::floor_div(box.max_x, 16);
  const std::int64_t cz0 = wed::floor_div(box.min_z, 16), cz1 = wed::floor_div(box.max_z, 16);
  std::uint32_t next = 2;
  for (std::size_t i = 0; i < 1024; ++i) {
    KS_TRY(wed::cancelled(cancel));
    // Slots run along x first: in region x -1, slot 33 is chunk x -32 + 1 = -31, in the region's
    // second row of z. The 64-bit factor keeps extreme region numbers from overflowing.
    const std::int64_t cx = 32LL * *rx + static_cast<std::int64_t>(i % 32);
    const std::int64_t cz = 32LL * *rz + static_cast<std::int64_t>(i / 32);
    if (cx < cx0 || cx > cx1 || cz < cz0 || cz > cz1) continue;
    const unsigned char* entry = old_header.data() + 4 * i;
    // Three big-endian bytes of sector offset and one of sector count: 0, 0, 2, 1 means one sector
    // at byte 8192.
    const std::uint32_t offset = (entry[0] << 16) | (entry[1] << 8) | entry[2];
    const std::uint32_t count = entry[3];
    // Both zero means the chunk was never stored, which is normal; a location with just one of
    // them zero is refused below.
    if (offset == 0 && count == 0) continue;
    // Without shared sectors the copy never outgrows its source; the second
    // test keeps that so whatever the table says.
    if (count == 0 || offset < 2 || (std::uint64_t{offset} + count) * kSector > length ||
        (std::uint64_t{next} + count) * kSector > length)
      return fail(std::string(kClipBadLocation));
    KS_TRY(copy_range(in.get(), out.get(), std::uint64_t{offset} * kSector,
                      std::uint64_t{count} * kSector, cancel, buffer));
    // The location names the chunk's new place, while the count and the timestamp in the second
    // sector are carried over.
    header[4 * i] = static_cast<unsigned char>(next >> 16);
    header[4 * i + 1] = static_cast<unsigned char>(next >> 8);
    header[4 * i + 2] = static_cast<unsigned char>(next);
    header[4 * i + 3] = static_cast<unsigned char>(count);
    std::copy_n(old_header.data() + 4096 + 4 * i, 4, header.data() + 4096 + 4 * i);
    next += count;
  }
  // Written last, when all new locations are known, and at offset 0 whatever the file's position
  // is.
  if (::pwrite(out.get(), header.data(), kHeader, 0) != static_cast<ssize_t>(kHeader))
    return fail(base::last_os_error());
  // A write error can surface as late as close, so its result counts.
  if (!out.close()) return fail(base::last_os_error());
  return {};
}

}  // namespace

// Works by exclusion: folders of other dimensions go first, then files outside the chunk folders,
// such as level.dat, are taken, and chunk files are judged by the coordinates in their names.
bool selected_file(std::string_view name, std::string_view dimension, const Bounds& box) {
  const std::string_view prefix = dimension_prefix(dimension);
  if (name.starts_with("dimensions/")) return false;
  if (name.starts_with("DIM-1/") && prefix != "DIM-1/") return false;
  if (name.starts_with("DIM1/") && prefix != "DIM1/") return false;
  const bool has_prefix = !prefix.empty() && name.starts_with(prefix);
  const std::string_view rest = has_prefix ? name.substr(prefix.size()) : name;
  if (!chunk_folder(rest)) return true;
  // For a nether or end box, chunk folders at the root belong to another dimension. Other root
  // files were already accepted above.
  if (!prefix.empty() && !has_prefix) return false;

  const auto parts = split_dots(name.substr(name.rfind('/') + 1));
  if (parts.size() != 4) return false;
  auto x = decimal(parts[1]), z = decimal(parts[2]);
  if (!x || !z) return false;
  // A region is 32 chunks of 16 blocks, so 512 blocks wide: a box from x -1 to 600 takes regions
  // -1 to 1.
  if (parts[0] == "r" && parts[3] == "mca")
    return wed::floor_div(box.min_x, 512) <= *x && *x <= wed::floor_div(box.max_x, 512) &&
           wed::floor_div(box.min_z, 512) <= *z && *z <= wed::floor_div(box.max_z, 512);
  // These files are named by chunk, not by region, hence 16 instead of 512.
  if (parts[0] == "c" && parts[3] == "mcc")
    return wed::floor_div(box.min_x, 16) <= *x && *x <= wed::floor_div(box.max_x, 16) &&
           wed::floor_div(box.min_z, 16) <= *z && *z <= wed::floor_div(box.max_z, 16);
  return false;
}

// Lists and measures the files first, then reads them one by one while chunks are compressed in
// parallel and written in listing order. `archive` must not exist yet, since Writer::create
// refuses an existing file, and an error returns at once with what was written still there.
Result<void> zip_world(const fs::path& save_folder, const fs::path& archive,
                       const fs::path& working_folder, std::string_view dimension,
                       const std::optional<Bounds>& box, const base::CancelFlag& cancel,
                       const JobReport& report) {
  std::vector<SaveFile> listed;
  KS_TRY(files(save_folder, save_folder, listed, cancel));
  if (box)
    std::erase_if(listed,
                  [&](const SaveFile& f) { return !selected_file(f.relative, dimension, *box); });
  // Sums the files at full size, before any clipping, and the size limit applies to that sum.
  // Clipped regions are read smaller, so `done` can end below `total`.
  std::uint64_t total = 0;
  for (const SaveFile& file : listed) {
    struct stat info {};
    if (::stat(file.path.c_str(), &info) != 0) return fail(base::last_os_error());
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Compares before adding, so the sum can't wrap around and slip under the limit.
    if (size > UINT64_MAX - total) return fail(std::string(kTotalInvalid));
    total += size;
  }
  if (total > k64GiB) return fail(std::string(kZipTooLarge));

  KS_TRY_ASSIGN(worlds::Writer writer, worlds::Writer::create(archive, kLevel));
  // One path serves all regions in turn: each is written, read into the archive and unlinked
  // before the next.
  const fs::path clipped = working_folder / "clipped-region.mca";
  std::vector<char> buffer(kPiece);
  std::uint64_t done = 0;
  auto last_report = std::chrono::steady_clock::now();

  // Every entry is its own Deflate stream, so the chunks of all of them are
  // compressed at once while this thread reads the next files and writes
  // back what is made, in order.
  ParallelDeflate deflate(kLevel);
  // `chunks` counts what was submitted and `taken` what was written; `complete` means no more
  // chunks will come, and `begun` that the local header is out. `name` views a string in `listed`,
  // which outlives the queue.
  struct Queued {
    std::string_view name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::size_t chunks = 0, taken = 0;
    bool complete = false, begun = false;
  };
  // In listing order: the file being read is at the back, the entry being written at the front.
  // They are the same entry when compression has caught up.
  std::deque<Queued> queued;
  // Needs a front entry with a chunk still to take. The header waits for the entry's first chunk
  // because the archive holds one entry after another, and earlier ones may still be in
  // compression.
  auto take_oldest = [&]() -> Result<void> {
    Queued& head = queued.front();
    if (!head.begun) {
      KS_TRY(writer.begin_deflated(head.name));
      head.begun = true;
    }
    KS_TRY_ASSIGN(std::string bytes, deflate.take());
    KS_TRY(writer.write_deflated(bytes));
    ++head.taken;
    return {};
  };
  // Ends the entries at the front whose chunks are all written.
  auto end_written = [&]() -> Result<void> {
    while (!queued.empty() && queued.front().complete &&
           queued.front().taken == queued.front().chunks) {
      // end_deflated fills in the writer's newest entry, so this has to happen before the next
      // entry's header is begun.
      KS_TRY(writer.end_deflated(queued.front().size, queued.front().crc));
      queued.pop_front();
    }
    return {};
  };
  // Writes out finished chunks until there is room, which bounds the memory in use. The entry at
  // the back can't be popped meanwhile, as it is not complete until its last chunk is submitted.
  auto submit = [&](std::string chunk, std::string_view window, bool first,
                    bool last) -> Result<void> {
    while (deflate.pending() >= deflate.capacity()) {
      KS_TRY(take_oldest());
      KS_TRY(end_written());
    }
    ++queued.back().chunks;
    deflate.submit(std::move(chunk), window, first, last);
    return {};
  };

  for (const SaveFile& file : listed) {
    KS_TRY(wed::cancelled(cancel));
    const std::string_view name = file.relative;
    const bool clip = box && name.ends_with(".mca") &&
                      (name.find("region/") != std::string_view::npos ||
                       name.find("entities/") != std::string_view::npos ||
                       name.find("poi/") != std::string_view::npos);
    if (clip) KS_TRY(clip_region(file.path, clipped, *box, cancel, buffer));
    queued.push_back(Queued{.name = name});
    {
      const fs::path& source = clip ? clipped : file.path;
      // The walk saw a regular file; a pipe put in its place since is refused.
      KS_TRY_ASSIGN(base::FoundFile opened, base::open_found_file(source, base::Links::refuse));
      const platform::FileDescriptor in = std::move(opened.descriptor);
      std::string chunk, window;
      bool first = true;
      for (;;) {
        KS_TRY(wed::cancelled(cancel));
        ssize_t got = platform::retry_on_eintr(
            [&] { return ::read(in.get(), buffer.data(), buffer.size()); });
        if (got < 0) return fail(base::last_os_error());
        if (got == 0) break;
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
        // A full chunk is held back until more data turns up, because only then is it known not to
        // be the last. A file of exactly kChunk bytes therefore goes out as one chunk after the
        // loop.
        if (chunk.size() + piece.size() > ParallelDeflate::kChunk) {
          // More follows this chunk: it goes now, its end primes the next.
          std::string next_window =
              chunk.substr(chunk.size() - std::min(chunk.size(), ParallelDeflate::kWindow));
          KS_TRY(submit(std::move(chunk), window, first, false));
          window = std::move(next_window);
          chunk = std::string();
          first = false;
        }
        if (chunk.empty()) chunk.reserve(ParallelDeflate::kChunk);
        chunk.append(piece);
        Queued& entry = queued.back();
        // CRC and size cover the uncompressed bytes actually read, which for a clipped region are
        // those of the cut file.
        entry.crc =
            static_cast<std::uint32_t>(libdeflate_crc32(entry.crc, piece.data(), piece.size()));
        entry.size += piece.size();
        done += piece.size();
        const auto now = std::chrono::steady_clock::now();
        // Limits reports within a file to one per 120 ms. Raising the total to `done` covers files
        // that grew after they were measured.
        if (now - last_report >= std::chrono::milliseconds(120)) {
          report.progress(done, std::max(total, done));
          last_report = now;
        }
      }
      // Runs for an empty file too: its one empty chunk is both first and last, so the entry still
      // gets a header and a finished stream.
      KS_TRY(submit(std::move(chunk), window, first, true));
      queued.back().complete = true;
    }
    // The block above has closed the descriptor by now.
    if (clip && ::unlink(clipped.c_str()) != 0) return fail(base::last_os_error());
    KS_TRY(end_written());
    report.progress(done, std::max(total, done));
  }
  // All entries are complete here, so each round writes one chunk from the front and pops the
  // entry once it has no more.
  while (!queued.empty()) {
    if (queued.front().taken < queued.front().chunks) KS_TRY(take_oldest());
    KS_TRY(end_written());
  }
  return writer.finish();
}

}  // namespace worlds
