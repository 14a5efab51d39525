// Fetching and unpacking the pinned Terracotta release: the archive is held
// in memory only, checked whole, and its files are put in place by one
// final rename of a private staging folder.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <span>
#include <vector>

#include "core/base/digests.h"
#include "core/base/runtime.h"
#include "core/base/uuid.h"
#include "core/multiplayer/lan_monitor.h"
#include "core/multiplayer/terracotta_component.h"
#include "core/net/http_request.h"
#include "platform/embedded_files.h"
#include "platform/file_descriptor.h"
#include "platform/rename_no_replace.h"

namespace multiplayer::terracotta {

// Provides the pinned release's executable under the data folder, from a valid cached copy or by a
// fresh download. The archive is fetched into memory by a coroutine that runs the transfer beside
// a watcher, and is checked for size and digest before it is opened. Unpacking then runs as
// blocking work: the wanted files are checked one by one, written to a staging folder next to the
// target, and the folder is renamed into place. The cancel flag and the LAN monitor are passed
// down through these stages and asked again between steps, the last time just before the renames.
std::span<const platform::EmbeddedFile> attribution_files();

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// How often the download looks at the cancel flag and the LAN world: the
// transfer itself notices the stop within 100 ms more.
constexpr std::chrono::milliseconds kWatchEvery{50};

// Gives the fixed sentences the error type that converts to a Result of whatever value the caller
// returns.
std::unexpected<std::string> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

// A random id as 32 lower-case hexadecimal digits.
std::string compact_id() {
  std::string id = base::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

// Owns the libarchive handle, so every early return while unpacking frees it. It must not be
// copied, as two owners would free the same handle.
struct ArchiveReader {
  ArchiveReader() : handle(archive_read_new()) {}
  ~ArchiveReader() {
    if (handle) archive_read_free(handle);
  }
  // libarchive may have no text for an error, and a null pointer cannot become a string, so a
  // general sentence stands in.
  std::string error_text() const {
    const char* text = handle ? archive_error_string(handle) : nullptr;
    return text ? std::string(text) : std::string(kNotTheManifest);
  }
  struct archive* handle;
};

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                        mode_t mode = 0600) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so the bytes
  // cannot land somewhere else.
  platform::FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  // The close is checked too, because some write errors are only reported then.
  if (!file.valid() || !platform::write_all(file.get(), bytes) || !file.close())
    return fail(base::last_os_error());
  return {};
}

// The archive's entries named in the manifest, checked and written into
// `staging`; everything else in it is skipped.
Result<void> unpack_entries(std::string_view archive, const std::filesystem::path& staging,
                            const Manifest& manifest, const base::CancelFlag& cancel,
                            const LanMonitor* monitor) {
  ArchiveReader reader;
  if (!reader.handle) return fail(base::os_error_text(ENOMEM));
  // Only gzip and tar are enabled; libarchive refuses input in another form.
  archive_read_support_filter_gzip(reader.handle);
  archive_read_support_format_tar(reader.handle);
  // The reader works on the caller's bytes without copying them, so the archive must stay in place
  // until the reader is gone.
  if (archive_read_open_memory(reader.handle, archive.data(), archive.size()) != ARCHIVE_OK)
    return fail(reader.error_text());
  std::vector<const FileEntry*> wanted{&manifest.primary};
  if (manifest.second) wanted.push_back(&*manifest.second);
  std::vector<std::string> seen;
  while (true) {
    // Asked before each entry, skipped ones included, so a stop does not have to wait for the rest
    // of the archive.
    KS_TRY(preparation_check(cancel, monitor));
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.handle, &entry);
    if (status == ARCHIVE_EOF) break;
    // With ARCHIVE_WARN the header is still usable; anything worse ends the unpacking.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return fail(reader.error_text());
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const FileEntry* file = nullptr;
    // The whole path must equal a manifest name: "./tool" does not match "tool". The path written
    // later thus comes from the manifest and not from the archive.
    for (const FileEntry* candidate : wanted)
      if (candidate->name == name) file = candidate;
    if (!file) continue;
    // Links and folders under a wanted name are refused, and so is a second entry of the same
    // name. The sign is tested before the cast, which would turn -1 into a huge number.
    if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry) ||
        archive_entry_size(entry) < 0 ||
        static_cast<std::uint64_t>(archive_entry_size(entry)) != file->size ||
        std::find(seen.begin(), seen.end(), name) != seen.end())
      return refuse(kNotTheManifest);
    seen.push_back(name);
    // The extra byte reveals an entry that yields too much. With a pinned size of 100 the buffer
    // holds 101: a correct entry stops at 100, a longer one fills 101 and fails the comparison
    // below.
    std::string content(file->size + 1, '\0');
    std::size_t got = 0;
    // One call may return fewer bytes than asked for; 0 marks the end of the entry.
    while (got < content.size()) {
      const la_ssize_t read =
          archive_read_data(reader.handle, content.data() + got, content.size() - got);
      if (read < 0) return fail(reader.error_text());
      if (read == 0) break;
      got += static_cast<std::size_t>(read);
    }
    content.resize(got);
    if (got != file->size || base::sha256_hex(content) != file->digest) return refuse(kFileDigest);
    KS_TRY(write_file(staging / file->name, content));
  }
  // A wanted file that never turned up is not noticed here; the check in unpack() finds it.
  return {};
}

// Staging's content, then its move onto the component folder's name.
Result<void> unpack(std::string_view archive, const std::filesystem::path& staging,
                    const std::filesystem::path& component, const Manifest& manifest,
                    const base::CancelFlag& cancel, const LanMonitor* monitor) {
  KS_TRY(unpack_entries(archive, staging, manifest, cancel, monitor));
  // Looks at the files as they now lie on disk, with the same test that later decides whether the
  // cache can be used.
  if (!cache_valid(staging, manifest)) return refuse(kMissingFiles);
  for (const platform::EmbeddedFile& file : attribution_files())
    KS_TRY(write_file(staging / std::string(file.path), file.bytes, 0644));
  // The files were created with 0600, so the program cannot run until its owner gets the execute
  // bit.
  if (::chmod((staging / manifest.primary.name).c_str(), 0700) != 0)
    return fail(base::last_os_error());
  // The last point at which a stop is heeded; the renames below are not interrupted.
  KS_TRY(preparation_check(cancel, monitor));
  struct stat existing {};
  // lstat also sees a symbolic link whose target is missing, which would occupy the name just the
  // same.
  if (::lstat(component.c_str(), &existing) == 0) {
    // The old folder is kept under a random name in the same parent, which frees the component's
    // name without deleting anything.
    const auto aside = component.parent_path() / (manifest.platform + ".invalid-" + compact_id());
    if (auto error = platform::rename_no_replace(component, aside))
      return fail(base::os_error_text(error.value()));
  }
  if (auto error = platform::rename_no_replace(staging, component))
    return fail(base::os_error_text(error.value()));
  return {};
}

// The archive body, exactly its pinned size, fetched into memory while the
// cancel flag and the LAN world are watched.
asio::awaitable<Result<std::string>> fetch_archive(net::Client client,
                                                   const base::CancelFlag& cancel,
                                                   const LanMonitor* monitor,
                                                   const Manifest& manifest) {
  // The callbacks hold it through a shared pointer, so it lives as long as the request that points
  // at `stop`. `head_at` is a plain value: it is written before `head_seen` is set and read only
  // once that is true.
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> head_seen{false};
    Clock::time_point head_at;
    std::string body;
    bool bad_head = false;
    bool over = false;
  };
  auto shared = std::make_shared<Shared>();
  const std::uint64_t size = manifest.archive_size;
  // Room for the whole archive at once; on_body never lets the text grow past it.
  shared->body.reserve(size);

  net::Request request;
  request.url = manifest.archive_url;
  request.total_limit = kDownloadLimit;
  request.cancel = &shared->stop;
  request.on_head = [shared, size](const net::Response& head) -> Result<void> {
    // A missing or too small length is let through here; the final size check catches a short
    // body.
    if (head.status < 200 || head.status > 299 ||
        (head.content_length && *head.content_length > size)) {
      shared->bad_head = true;
      return refuse(kBadResponse);
    }
    shared->head_at = Clock::now();
    shared->head_seen = true;
    return {};
  };
  request.on_body = [shared, size](std::string_view piece) -> Result<net::Flow> {
    // Tested before the append: with 990 of 1000 bytes held, a piece of 20 is refused and none of
    // it is kept.
    if (shared->body.size() + piece.size() > size) {
      shared->over = true;
      return refuse(kOverSize);
    }
    shared->body.append(piece);
    return net::Flow::kTaken;
  };

  // Holds the first reason for stopping; later rounds of the watcher leave it alone.
  std::optional<std::string> stopped_by;
  auto watch = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
      if (!stopped_by) {
        if (auto check = preparation_check(cancel, monitor); !check) {
          stopped_by = check.error();
        } else if (shared->head_seen && Clock::now() - shared->head_at >= kDownloadLimit) {
          stopped_by = std::string(kDownloadTimedOut);
        }
        // Only asks the transfer to stop. The watcher keeps going until the transfer has ended by
        // itself.
        if (stopped_by) shared->stop = true;
      }
      timer.expires_after(kWatchEvery);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  // The watcher's loop has no exit of its own, so the transfer is the side that finishes, and its
  // end cancels the watcher. That is why the first alternative is read below.
  auto outcome_or_watch = co_await (net::perform(std::move(client), std::move(request)) || watch());
  // The order counts: a stop or a refusing callback also makes the transfer fail, and its general
  // error would hide the real reason.
  if (stopped_by) co_return fail(std::move(*stopped_by));
  if (shared->bad_head) co_return refuse(kBadResponse);
  if (shared->over) co_return refuse(kOverSize);
  const net::Outcome& outcome = std::get<0>(outcome_or_watch);
  if (!outcome) co_return refuse(outcome.error().after_head ? kDownloadBroken : kDownloadFailed);
  if (shared->body.size() != size || base::sha256_hex(shared->body) != manifest.archive_digest)
    co_return refuse(kArchiveDigest);
  co_return std::move(shared->body);
}

}  // namespace

// Takes the folder and the manifest by reference and the monitor by pointer, so the caller must
// keep them until the coroutine has ended.
asio::awaitable<Result<std::filesystem::path>> install(const std::filesystem::path& data_dir,
                                                       net::Client client, base::CancelFlag cancel,
                                                       const LanMonitor* monitor,
                                                       const Manifest& manifest) {
  KS_CO_TRY(preparation_check(cancel, monitor));
  const auto components = data_dir / "components";
  // From the outermost folder inwards, so each one's parent is there first.
  for (const auto& folder :
       {components, components / "terracotta", components / "terracotta" / std::string(kVersion)})
    KS_CO_TRY(private_dir(folder));
  const auto component = component_dir(data_dir, manifest.platform);
  const auto executable = component / manifest.primary.name;
  auto cached = [component, &manifest] { return cache_valid(component, manifest); };
  if (co_await base::blocking(std::move(cached))) co_return executable;

  KS_CO_TRY_ASSIGN(std::string archive, co_await fetch_archive(client, cancel, monitor, manifest));
  KS_CO_TRY(preparation_check(cancel, monitor));
  // Beside the target, so the final rename stays within one folder; the random ending keeps two
  // installs apart.
  const auto staging = component.parent_path() / (manifest.platform + ".install-" + compact_id());
  KS_CO_TRY(private_dir(staging));
  // The archive and the manifest are captured by reference, which holds because the coroutine
  // waits for this work before it goes on.
  auto work = [&archive, staging, component, &manifest, cancel, monitor]() -> Result<void> {
    auto unpacked = unpack(archive, staging, component, manifest, cancel, monitor);
    if (!unpacked) {
      // The error code overload does not throw, so a failed removal cannot replace the error that
      // is being returned.
      std::error_code ignored;
      std::filesystem::remove_all(staging, ignored);
    }
    return unpacked;
  };
  KS_CO_TRY(co_await base::blocking(std::move(work)));
  co_return executable;
}

}  // namespace multiplayer::terracotta
