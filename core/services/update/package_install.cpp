#include "core/services/update/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/folder_swap.h"
#include "platform/file_descriptor.h"
#include "platform/rename_no_replace.h"

namespace services::update {

namespace fs = std::filesystem;

namespace {

using Installed = std::expected<void, InstallError>;

std::unexpected<InstallError> unusable() {
  return std::unexpected(InstallError{InstallError::Kind::package, {}});
}

std::unexpected<InstallError> io_failure(int code, const std::string& what) {
  if (code == EACCES || code == EPERM)
    return std::unexpected(InstallError{InstallError::Kind::permission_denied, {}});
  return std::unexpected(
      InstallError{InstallError::Kind::other, what + ": " + std::generic_category().message(code)});
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The entry's name as a relative path without "." parts; nothing for an
// absolute name, an empty one or one with "..".
std::optional<fs::path> entry_path(const char* name) {
  if (!name || !*name || name[0] == '/') return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A link's target seen from `entry` stays inside the unpacked folder.
bool link_stays_inside(const fs::path& entry, const char* target) {
  if (!target || !*target || target[0] == '/') return false;
  const fs::path resolved = (entry.parent_path() / target).lexically_normal();
  return !resolved.empty() && *resolved.begin() != "..";
}

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit

// Where the link at `link` (relative to `root`) leads once every link on its
// way is followed through the unpacked tree: false when the walk climbs above
// `root`, meets an absolute target or too many links. A link's text alone
// says nothing: "y -> x/.." leaves the folder when x is a link to ".".
// Names that do not exist are taken as they read.
bool link_resolves_inside(const fs::path& root, const fs::path& link) {
  std::vector<std::string> at;
  for (const auto& part : link.parent_path()) at.push_back(part.string());
  std::error_code error;
  const fs::path first = fs::read_symlink(root / link, error);
  if (error) return false;
  std::vector<std::string> pending;  // in reverse: the next part last
  auto push_target = [&](const fs::path& target) {
    if (target.empty() || target.is_absolute()) return false;
    std::vector<std::string> parts;
    for (const auto& part : target) parts.push_back(part.string());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
    return true;
  };
  if (!push_target(first)) return false;
  int hops = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    fs::path here = root;
    for (const auto& folder : at) here /= folder;
    here /= part;
    struct stat seen {};
    if (::lstat(here.c_str(), &seen) == 0 && S_ISLNK(seen.st_mode)) {
      if (++hops > kMaxLinkHops) return false;
      const fs::path next = fs::read_symlink(here, error);
      if (error || !push_target(next)) return false;
      continue;  // resolved from the folder holding that link
    }
    at.push_back(part);
  }
  return true;
}

// Every folder above `relative` inside `root` is a real folder, made when
// missing; the ones made are added to `made`.
Installed make_parents(const fs::path& root, const fs::path& relative,
                       std::vector<fs::path>& made) {
  fs::path current = root;
  for (const auto& part : relative.parent_path()) {
    current /= part;
    struct stat seen {};
    if (::lstat(current.c_str(), &seen) == 0) {
      if (!S_ISDIR(seen.st_mode)) return unusable();
      continue;
    }
    if (::mkdir(current.c_str(), 0755) != 0) return io_failure(errno, "mkdir");
    made.push_back(current);
  }
  return {};
}

// Files' bytes go out on a few threads of their own, and each file is set
// to its entry's size and flushed there once all of its bytes are out, so
// that the disk's work
// overlaps the inflating of the entries after it and flushes of several
// files wait on the disk together. What is in flight is bounded by a few
// reused buffers and open files. The first failure stops the rest.
class FileWriter {
 public:
  FileWriter() {
    for (std::size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~FileWriter() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    queued_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // The file's blocks from the archive, each where its offset puts it.
  void begin(platform::FileDescriptor file, mode_t mode, off_t size) {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return open_ < kOpenFiles; });
    ++open_;
    file_ = std::make_shared<File>(std::move(file), mode, size);
  }
  void append(const char* bytes, std::size_t size, off_t offset) {
    while (size > 0) {
      if (!buffer_.empty() && offset != at_ + static_cast<off_t>(buffer_.size())) push();
      if (buffer_.capacity() == 0) buffer_ = take_buffer();
      if (buffer_.empty()) at_ = offset;
      const std::size_t part = std::min(size, kBufferBytes - buffer_.size());
      buffer_.insert(buffer_.end(), bytes, bytes + part);
      bytes += part;
      size -= part;
      offset += static_cast<off_t>(part);
      if (buffer_.size() == kBufferBytes) push();
    }
  }
  // The file's size and modes, then its flush, once its bytes are out.
  void end() {
    if (!buffer_.empty()) push();
    std::lock_guard lock(mutex_);
    file_->ended = true;
    if (file_->pending == 0) jobs_.push_back(Job{std::move(file_), {}, 0});
    file_.reset();
    queued_.notify_one();
  }

  // Waits for every job; the first failure among them.
  Installed finish() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return jobs_.empty() && busy_ == 0; });
    return result_;
  }

 private:
  static constexpr std::size_t kThreads = 4;
  static constexpr std::size_t kBufferBytes = 1u << 20;
  static constexpr std::size_t kBuffers = 16;
  static constexpr std::size_t kOpenFiles = 64;

  struct File {
    File(platform::FileDescriptor fd, mode_t mode, off_t size)
        : fd(std::move(fd)), mode(mode), size(size) {}
    platform::FileDescriptor fd;
    mode_t mode;
    off_t size;               // the entry's: a hole at its end has no bytes to write
    std::size_t pending = 0;  // its chunks not yet written
    bool ended = false;       // all of its chunks are queued
  };
  // A chunk to write, or with no bytes the file's size, modes and flush.
  struct Job {
    std::shared_ptr<File> file;
    std::vector<char> bytes;
    off_t at = 0;
  };

  std::vector<char> take_buffer() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return !spare_.empty() || made_ < kBuffers; });
    if (spare_.empty()) {
      ++made_;
      std::vector<char> fresh;
      fresh.reserve(kBufferBytes);
      return fresh;
    }
    std::vector<char> kept = std::move(spare_.back());
    spare_.pop_back();
    return kept;
  }

  void push() {
    std::lock_guard lock(mutex_);
    ++file_->pending;
    jobs_.push_back(Job{file_, std::exchange(buffer_, {}), at_});
    queued_.notify_one();
  }

  static Installed run(Job& job) {
    const int fd = job.file->fd.get();
    if (job.bytes.empty()) {
      if (::ftruncate(fd, job.file->size) != 0) return io_failure(errno, "write");
      if (::fchmod(fd, job.file->mode & 0777) != 0) return io_failure(errno, "chmod");
      if (::fsync(fd) != 0) return io_failure(errno, "fsync");
      return {};
    }
    for (std::size_t done = 0; done < job.bytes.size();) {
      const ssize_t n = ::pwrite(fd, job.bytes.data() + done, job.bytes.size() - done,
                                 job.at + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_failure(errno, "write");
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [&] { return !jobs_.empty() || closing_; });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      const bool skip = !result_.has_value();
      lock.unlock();
      Installed done = skip ? Installed{} : run(job);
      const bool flushed = job.bytes.empty();
      if (flushed) job.file->fd.reset();
      lock.lock();
      --busy_;
      if (!done && result_) {
        result_ = std::move(done);
        failed_.store(true, std::memory_order_relaxed);
      }
      if (flushed) {
        --open_;
      } else {
        job.bytes.clear();
        spare_.push_back(std::move(job.bytes));
        if (--job.file->pending == 0 && job.file->ended) {
          jobs_.push_back(Job{std::move(job.file), {}, 0});
          queued_.notify_one();
        }
      }
      returned_.notify_all();
      if (jobs_.empty() && busy_ == 0) idle_.notify_all();
    }
  }

  // The reading side's own: the file being filled and its next chunk.
  std::shared_ptr<File> file_;
  std::vector<char> buffer_;
  off_t at_ = 0;

  std::mutex mutex_;
  std::condition_variable queued_, returned_, idle_;
  std::deque<Job> jobs_;
  std::vector<std::vector<char>> spare_;
  std::size_t made_ = 0, open_ = 0, busy_ = 0;
  bool closing_ = false;
  Installed result_;
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

// Hands the entry's data to the writer where its blocks' offsets put it.
// The file ends at the entry's size: a sparse entry's last hole is made by
// the writer, since no block covers it. A block past that size, or an entry
// that is not sparse and whose blocks stop short of it, is no usable package.
Installed write_entry(archive* reader, archive_entry* entry, FileWriter& writer,
                      const fs::path& target, mode_t mode) {
  if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) return unusable();
  const la_int64_t size = archive_entry_size(entry);
  const bool sparse = archive_entry_sparse_count(entry) > 0;
  platform::FileDescriptor file(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!file.valid()) return io_failure(errno, "open");
  writer.begin(std::move(file), mode, static_cast<off_t>(size));
  la_int64_t end = 0;
  const void* block = nullptr;
  size_t length = 0;
  la_int64_t offset = 0;
  Installed read;
  for (;;) {
    const int status = archive_read_data_block(reader, &block, &length, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK || offset < 0 || offset > size ||
        static_cast<la_int64_t>(length) > size - offset) {
      read = unusable();
      break;
    }
    writer.append(static_cast<const char*>(block), length, static_cast<off_t>(offset));
    end = std::max(end, offset + static_cast<la_int64_t>(length));
  }
  if (read && end < size && !sparse) read = unusable();
  writer.end();
  return read;
}

Installed unpack_entries(archive* reader, const fs::path& root, FileWriter& writer,
                         std::vector<fs::path>& links, std::vector<fs::path>& folders) {
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while (!writer.failed() && (status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
    if (archive_entry_hardlink(entry)) return unusable();
    const char* name = archive_entry_pathname(entry);
    // The archive's own top folder "./" carries nothing.
    if (name && (std::strcmp(name, ".") == 0 || std::strcmp(name, "./") == 0)) continue;
    const auto relative = entry_path(name);
    if (!relative) return unusable();
    if (auto made = make_parents(root, *relative, folders); !made) return made;
    const fs::path target = root / *relative;
    const mode_t mode = archive_entry_perm(entry);
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        if (auto written = write_entry(reader, entry, writer, target, mode); !written)
          return written;
        break;
      case AE_IFDIR: {
        struct stat seen {};
        if (::lstat(target.c_str(), &seen) == 0) {
          if (!S_ISDIR(seen.st_mode)) return unusable();
        } else if (::mkdir(target.c_str(), 0755) != 0) {
          return io_failure(errno, "mkdir");
        } else {
          folders.push_back(target);
        }
        if (::chmod(target.c_str(), (mode & 0777) | 0700) != 0) return io_failure(errno, "chmod");
        break;
      }
      case AE_IFLNK: {
        const char* to = archive_entry_symlink(entry);
        if (!link_stays_inside(*relative, to)) return unusable();
        if (::symlink(to, target.c_str()) != 0) return io_failure(errno, "symlink");
        links.push_back(*relative);
        break;
      }
      default:
        return unusable();  // devices, pipes, sockets
    }
  }
  if (!writer.failed() && status != ARCHIVE_EOF) return unusable();
  return {};
}

// A gzip stream inflated on a thread of its own, ahead of the reading of the
// tar inside it, into a few reused chunks: the reader asks for the next chunk
// and gives back the one before. Members follow one another as gzip allows;
// zlib checks each member's CRC and length at its end. What follows the last
// member is not read.
class Inflater {
 public:
  explicit Inflater(std::string_view package) : package_(package) {
    thread_ = std::thread([this] { work(); });
  }
  ~Inflater() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The next inflated bytes: empty at the stream's end, nothing when the
  // stream is broken.
  std::optional<std::string_view> next() {
    std::unique_lock lock(mutex_);
    if (current_) {
      free_.push_back(std::move(*current_));
      current_.reset();
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !full_.empty() || ended_; });
    if (full_.empty()) {
      if (broken_) return std::nullopt;
      return std::string_view();
    }
    current_ = std::move(full_.front());
    full_.pop_front();
    changed_.notify_all();
    return std::string_view(current_->data(), current_->size());
  }

  // Once the tar has ended: the stream after it reaches its proper end
  // within a tar's usual padding, so a package cut short or with a broken
  // check is refused, however early its tar ended.
  bool ends_whole() {
    std::size_t after = 0;
    for (;;) {
      const auto more = next();
      if (!more) return false;
      if (more->empty()) return true;
      after += more->size();
      if (after > kPaddingBytes) return false;
    }
  }

 private:
  static constexpr std::size_t kChunkBytes = 1u << 20;
  static constexpr std::size_t kChunks = 4;
  // Far more than the record padding tar writers add after the archive's end.
  static constexpr std::size_t kPaddingBytes = 1u << 20;

  static bool gzip_at(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
           static_cast<unsigned char>(bytes[1]) == 0x8b;
  }

  // A chunk to fill; nothing once the reader has gone.
  std::optional<std::vector<char>> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || !free_.empty() || made_ < kChunks; });
    if (stopping_) return std::nullopt;
    if (free_.empty()) {
      ++made_;
      return std::vector<char>(kChunkBytes);
    }
    std::vector<char> chunk = std::move(free_.back());
    free_.pop_back();
    chunk.resize(kChunkBytes);
    return chunk;
  }

  void give(std::vector<char> chunk) {
    std::lock_guard lock(mutex_);
    full_.push_back(std::move(chunk));
    changed_.notify_all();
  }

  void end(bool broken) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    broken_ = broken;
    changed_.notify_all();
  }

  void work() {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return end(true);
    std::string_view rest = package_;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(rest.size(), UINT_MAX));
    bool broken = false;
    for (bool more = true; more;) {
      auto chunk = take();
      if (!chunk) break;
      z.next_out = reinterpret_cast<Bytef*>(chunk->data());
      z.avail_out = static_cast<uInt>(chunk->size());
      while (z.avail_out > 0) {
        const int status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
          // Another member may follow.
          const std::size_t used = rest.size() - z.avail_in;
          rest.remove_prefix(used);
          if (!gzip_at(rest) || inflateReset(&z) != Z_OK) {
            more = false;
            break;
          }
          z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
          z.avail_in = static_cast<uInt>(std::min<std::size_t>(rest.size(), UINT_MAX));
          continue;
        }
        if (status == Z_OK) continue;
        if (status == Z_BUF_ERROR && z.avail_in == 0) {
          const std::size_t used = rest.size() - z.avail_in;
          rest.remove_prefix(used);
          if (rest.empty()) {
            broken = true;  // the stream stops short of its end
            more = false;
            break;
          }
          z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
          z.avail_in = static_cast<uInt>(std::min<std::size_t>(rest.size(), UINT_MAX));
          continue;
        }
        broken = true;
        more = false;
        break;
      }
      chunk->resize(chunk->size() - z.avail_out);
      if (!chunk->empty()) give(std::move(*chunk));
    }
    inflateEnd(&z);
    end(broken);
  }

  std::string_view package_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> full_;
  std::vector<std::vector<char>> free_;
  std::optional<std::vector<char>> current_;
  std::size_t made_ = 0;
  bool stopping_ = false, ended_ = false, broken_ = false;
  std::thread thread_;

 public:
  static bool takes(std::string_view package) { return gzip_at(package); }
};

la_ssize_t read_inflated(archive* reader, void* client, const void** block) {
  auto next = static_cast<Inflater*>(client)->next();
  if (!next) {
    archive_set_error(reader, EINVAL, "broken gzip stream");
    return ARCHIVE_FATAL;
  }
  *block = next->data();
  return static_cast<la_ssize_t>(next->size());
}

// Each folder made, the deepest first, then the top: their entries (the
// files, already flushed by the writer, and the links) are kept too.
Installed flush_folders(const fs::path& root, const std::vector<fs::path>& folders) {
  auto flush = [](const fs::path& folder) -> Installed {
    platform::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) return io_failure(errno, "fsync");
    return {};
  };
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
    if (auto flushed = flush(*folder); !flushed) return flushed;
  return flush(root);
}

Installed unpack(std::string_view package, const fs::path& root) {
  // A package is a gzip tar; nothing else is read.
  if (!Inflater::takes(package)) return unusable();
  // Outlives the reader, which reads its chunks.
  Inflater inflater(package);
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return io_failure(ENOMEM, "archive");
  archive_read_support_format_tar(reader.get());
  if (archive_read_open(reader.get(), &inflater, nullptr, read_inflated, nullptr) != ARCHIVE_OK)
    return unusable();
  std::vector<fs::path> links, folders;
  FileWriter writer;
  Installed read = unpack_entries(reader.get(), root, writer, links, folders);
  if (read && !inflater.ends_whole()) read = unusable();
  // The writer is behind the reading: a failure of its own came from an
  // earlier entry than any refusal the reading met meanwhile.
  if (auto written = writer.finish(); !written) return written;
  if (!read) return read;
  // Unpacking follows no link, so the links are judged once the whole tree
  // stands: a later entry can change where an earlier link leads.
  for (const auto& link : links)
    if (!link_resolves_inside(root, link)) return unusable();
  return flush_folders(root, folders);
}

// The first bytes of an executable's header that tell its format and,
// for ELF, its machine.
std::optional<std::array<unsigned char, 20>> header_of(const fs::path& path) {
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::array<unsigned char, 20> header{};
  if (::read(file.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size()))
    return std::nullopt;
  return header;
}

bool runs_here(const fs::path& program, const fs::path& reference) {
  struct stat seen {};
  if (::lstat(program.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || !(seen.st_mode & S_IXUSR))
    return false;
  const auto ours = header_of(reference);
  const auto theirs = header_of(program);
  if (!ours || !theirs) return false;
  // The format's magic; for ELF also its class, byte order and machine.
  if (std::memcmp(ours->data(), theirs->data(), 4) != 0) return false;
  if (std::memcmp(ours->data(),
                  "\x7f"
                  "ELF",
                  4) == 0)
    return (*ours)[4] == (*theirs)[4] && (*ours)[5] == (*theirs)[5] &&
           (*ours)[18] == (*theirs)[18] && (*ours)[19] == (*theirs)[19];
  return std::memcmp(ours->data() + 4, theirs->data() + 4, 4) == 0;  // Mach-O processor
}

void sync_folder(const fs::path& folder) {
  platform::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
}

// A regular file with its owner's run bit at `relative` inside `root`,
// reached through real folders only.
bool executable_at(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  struct stat seen {};
  for (const auto& part : relative.parent_path()) {
    at /= part;
    if (::lstat(at.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return false;
  }
  at /= relative.filename();
  return ::lstat(at.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) && (seen.st_mode & S_IXUSR);
}

// Every program the installed bundle has, the unpacked one has too, each
// a regular executable file in its place.
bool holds_programs_of(const fs::path& unpacked, const fs::path& bundle,
                       std::span<const std::string_view> programs) {
  for (const std::string_view program : programs) {
    struct stat seen {};
    if (::lstat((bundle / program).c_str(), &seen) != 0) continue;
    if (!executable_at(unpacked, program)) return false;
  }
  return true;
}

// The names an install gives its copies beside the bundle, each with the
// process id of the install that made it.
struct Beside {
  std::string fresh_prefix, aside_prefix;
  explicit Beside(const fs::path& bundle)
      : fresh_prefix("." + bundle.filename().string() + ".new-"),
        aside_prefix("." + bundle.filename().string() + ".old-") {}
};

// The process id a copy's name ends with, when it names a process that is
// not running (nor this one): only then is the copy a leftover.
bool left_by_ended_process(std::string_view tag) {
  if (tag.empty() || tag.size() > 9 || tag.find_first_not_of("0123456789") != tag.npos)
    return false;
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(tag)));
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

void settle_after_kill(const fs::path& bundle) {
  const Beside names(bundle);
  const fs::path parent = bundle.parent_path();
  std::vector<fs::path> fresh, aside;
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(names.fresh_prefix) &&
        left_by_ended_process(std::string_view(name).substr(names.fresh_prefix.size())))
      fresh.push_back(it->path());
    else if (name.starts_with(names.aside_prefix) &&
             left_by_ended_process(std::string_view(name).substr(names.aside_prefix.size())))
      aside.push_back(it->path());
  }
  // Killed between setting the old bundle aside and putting the new one
  // in: the old one, whole, goes back under its name.
  struct stat seen {};
  if (::lstat(bundle.c_str(), &seen) != 0 && errno == ENOENT && !aside.empty()) {
    std::sort(aside.begin(), aside.end(), [](const fs::path& a, const fs::path& b) {
      std::error_code ignored;
      return fs::last_write_time(a, ignored) > fs::last_write_time(b, ignored);
    });
    if (!platform::rename_no_replace(aside.front(), bundle)) {
      sync_folder(parent);
      aside.erase(aside.begin());
    }
  }
  for (const auto& copy : fresh) fs::remove_all(copy, error);
  for (const auto& copy : aside) fs::remove_all(copy, error);
}

std::expected<void, InstallError> install_package(std::string_view package, const fs::path& bundle,
                                                  const BundleLayout& layout,
                                                  const fs::path& reference) {
  settle_after_kill(bundle);
  const fs::path parent = bundle.parent_path();
  const Beside names(bundle);
  const std::string tag = std::to_string(::getpid());
  const fs::path fresh = parent / (names.fresh_prefix + tag);
  const fs::path aside = parent / (names.aside_prefix + tag);
  std::error_code ignored;
  fs::remove_all(fresh, ignored);
  fs::remove_all(aside, ignored);
  if (::mkdir(fresh.c_str(), 0755) != 0) return io_failure(errno, "mkdir");

  auto unpacked = unpack(package, fresh);
  if (unpacked && !runs_here(fresh / layout.core, reference)) unpacked = unusable();
  if (unpacked && !holds_programs_of(fresh, bundle, layout.programs))
    unpacked = std::unexpected(InstallError{InstallError::Kind::lacks_programs, {}});
  if (!unpacked) {
    fs::remove_all(fresh, ignored);
    return unpacked;
  }

  auto swapped = base::swap_folder(bundle, fresh, aside);
  if (!swapped) {
    if (swapped.error().step == base::FolderSwapFailure::Step::put_back)
      return std::unexpected(InstallError{InstallError::Kind::left_at, aside.string()});
    fs::remove_all(fresh, ignored);
    return io_failure(swapped.error().error, "rename");
  }
  sync_folder(parent);
  fs::remove_all(*swapped, ignored);
  return {};
}

}  // namespace services::update
