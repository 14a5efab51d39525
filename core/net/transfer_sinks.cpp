#include "core/net/transfer_sinks.h"

#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <vector>

#include "core/base/file_hash.h"
#include "core/base/runtime.h"
#include "core/net/transfer_batch.h"
#include "core/net/transfer_files.h"
#include "core/net/transfer_share.h"

namespace net {
namespace asio = boost::asio;

Result<void> MemorySink::take(std::string_view piece) {
  if (body_.size() + piece.size() > cap_) return fail(std::string(too_large_));
  body_.append(piece);
  return {};
}

asio::awaitable<Result<std::string>> MemorySink::complete(Acceptance accept) {
  KS_CO_TRY(accept(""));
  co_return std::string();
}

asio::awaitable<void> MemorySink::discard() {
  std::string().swap(body_);
  co_return;
}

// Owned by the sink and by the jobs it sent to the pool, so that a job
// still running when a failed transfer lets go of its sink finds its file.
// Each block is written and then hashed, in order, on one strand of the
// pool: the hash reads the block while the write has just brought it into
// that thread's cache, and one wake-up of the pool serves both.
struct FileSink::State {
  State(std::filesystem::path path, Digest kind)
      : file(std::move(path)), writer(asio::make_strand(base::blocking_pool())) {
    if (kind == Digest::kNone) return;
    context = EVP_MD_CTX_new();
    const EVP_MD* algorithm = kind == Digest::kSha1 ? fetched_sha1() : fetched_sha256();
    if (!context || !algorithm || EVP_DigestInit_ex(context, algorithm, nullptr) != 1)
      set_error(base::os_error_text(ENOMEM));
  }
  // Fetched once: an implicit fetch per file looks the algorithm up in the
  // providers for each of thousands of small files.
  static const EVP_MD* fetched_sha1() {
    static const EVP_MD* algorithm = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return algorithm;
  }
  static const EVP_MD* fetched_sha256() {
    static const EVP_MD* algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
  }
  ~State() {
    if (context) EVP_MD_CTX_free(context);
  }

  struct Block {
    std::string bytes;
  };

  // On the writer (or where a file of one block is written): the file is
  // created with the first block.
  void write(const Block& block) {
    if (failed()) return;
    if (auto opened = open(); !opened) return set_error(std::move(opened).error());
    if (auto written = file.write(block.bytes); !written) set_error(std::move(written).error());
  }

  // On the writer, after the block's write.
  void hash(const Block& block) {
    if (context) EVP_DigestUpdate(context, block.bytes.data(), block.bytes.size());
  }

  // The writer is through with `block`.
  void through(const std::shared_ptr<Block>& block) {
    std::shared_ptr<net::Valve> wake;
    {
      std::lock_guard lock(mutex);
      in_flight -= block->bytes.size();
      if (spares.size() < kSpares) {
        block->bytes.clear();
        spares.push_back(std::move(block->bytes));
      }
      if (waiting && in_flight < kInFlight) {
        waiting = false;
        wake = std::move(valve);
      }
    }
    if (wake) wake->open();
  }

  // After every block and hash: the file complete, flushed when it still
  // needs a flush of its own, and closed.
  Result<void> close(bool flush) {
    if (auto error = error_text()) return fail(std::move(*error));
    KS_TRY(open());
    return flush ? file.sync_and_close() : file.close_unflushed();
  }

  // On the writer after every block (or on the loop, for a file of one block).
  std::string digest() {
    if (!context) return std::string();
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, bytes, &length);
    return base::hex_digest(bytes, length);
  }

  // Where the first bytes are written (an empty body: where it is closed);
  // the first call creates the file.
  Result<void> open() {
    std::lock_guard lock(creation);
    if (gone) return fail(base::os_error_text(ENOENT));
    if (opened) return {};
    opened = true;
    return file.create(make_folder);
  }

  // On the writer: the file is removed, and not created after.
  void discard() {
    std::lock_guard lock(creation);
    gone = true;
    file.discard();
  }

  bool failed() {
    std::lock_guard lock(mutex);
    return error.has_value();
  }
  void set_error(std::string text) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(text);
  }
  std::optional<std::string> error_text() {
    std::lock_guard lock(mutex);
    return error;
  }

  net::TransferFile file;    // the writer's once it is created
  std::mutex creation;       // guards `opened` and `gone`
  bool make_folder = false;  // set before the file is created
  bool opened = false;
  bool gone = false;              // discarded
  EVP_MD_CTX* context = nullptr;  // the writer's
  asio::strand<asio::thread_pool::executor_type> writer;

  std::mutex mutex;  // guards what the event loop and the pool share
  std::size_t in_flight = 0;
  bool waiting = false;  // the transfer waits for room
  std::optional<std::string> error;
  std::shared_ptr<net::Valve> valve;
  // Written blocks kept for the next ones: a large file reuses the same few
  // buffers instead of touching fresh memory for every block. Two are all a
  // stream needs while the writer keeps up; more would keep every block of
  // a moment when it fell behind until the file ends.
  static constexpr std::size_t kSpares = 2;
  std::vector<std::string> spares;
};

FileSink::FileSink(std::filesystem::path file, Digest digest,
                   std::optional<std::filesystem::path> target)
    : state_(std::make_shared<State>(std::move(file), digest)), target_(std::move(target)) {}

FileSink::~FileSink() = default;

void FileSink::make_folder_if_gone() {
  state_->make_folder = true;
}

bool FileSink::has_room() {
  std::lock_guard lock(state_->mutex);
  if (state_->in_flight < kInFlight) return true;
  state_->waiting = true;
  state_->valve = valve_;
  return false;
}

Result<void> FileSink::take(std::string_view piece) {
  if (auto error = state_->error_text()) return fail(std::move(*error));
  while (!piece.empty()) {
    if (block_.empty()) {
      if (large_) {
        std::lock_guard lock(state_->mutex);
        if (!state_->spares.empty()) {
          block_ = std::move(state_->spares.back());
          state_->spares.pop_back();
        }
      }
      // Small files stay small; a large one has blocks of the full size.
      block_.reserve(large_ ? kBlock
                            : std::min(kBlock, std::max<std::size_t>(piece.size(), 16 * 1024)));
    }
    // A block never holds more than its size, nor room for more: a piece
    // that crosses the end of one starts the next, and a growing block
    // doubles at most up to the size (a doubling past it would hold twice
    // the memory for every block in flight).
    const std::string_view part = piece.substr(0, kBlock - block_.size());
    piece.remove_prefix(part.size());
    if (block_.size() + part.size() > block_.capacity())
      block_.reserve(
          std::min(kBlock, std::max(2 * block_.capacity(), block_.size() + part.size())));
    block_.append(part);
    if (block_.size() >= kBlock) send_block();
  }
  return {};
}

void FileSink::send_block() {
  auto block = std::make_shared<State::Block>();
  block->bytes = std::move(block_);
  block_ = std::string();
  large_ = large_ || block->bytes.size() >= kBlock;
  {
    std::lock_guard lock(state_->mutex);
    state_->in_flight += block->bytes.size();
  }
  asio::post(state_->writer, [state = state_, block] {
    state->write(*block);
    state->hash(*block);
    state->through(block);
  });
}

asio::awaitable<Result<std::string>> FileSink::complete(Acceptance accept) {
  // The written file closed, judged and placed. `needs_flush`: nothing has
  // taken its bytes to the disk yet (it is not in memory, and no flush of
  // its file system came after its write); the share then flushes it with
  // its batch, or it is flushed on its own.
  auto settle = [state = state_, target = target_, share = share_, accept = std::move(accept)](
                    const std::string& digest, bool needs_flush) -> Result<std::string> {
    if (share && target && needs_flush) {
      KS_TRY(state->close(false));
      KS_TRY(accept(digest));
      state->file.keep();
      KS_TRY(share->settle(state->file.path(), *target, state->file.device()));
      return digest;
    }
    KS_TRY(state->close(needs_flush));
    KS_TRY(accept(digest));
    if (!target) {
      state->file.keep();
      return digest;
    }
    KS_TRY(state->file.move_onto(*target));
    return digest;
  };
  if (!large_ && in_memory_ && !block_.empty()) {
    State::Block one;
    one.bytes = std::move(block_);
    block_ = std::string();
    state_->hash(one);
    state_->write(one);
    if (!state_->failed() && net::on_memory_file_system(state_->file.descriptor()))
      co_return settle(state_->digest(), false);
    // Not in memory after all (the folder was replaced), or the write
    // failed: flushed, judged and placed on the pool as on a disk.
    auto place = [state = state_, settle = std::move(settle)] {
      return settle(state->digest(), true);
    };
    co_return co_await batched(std::move(place));
  }
  if (!large_) {
    // All of it in one block, with the small files of other transfers that
    // end meanwhile: hashed and written; then, after the flush of the
    // batch's file system, judged and placed (flushed on its own first only
    // when that flush did not take it to the disk). Nothing else of this
    // sink is on the pool.
    // A file the share places needs no flush of the pool's batch.
    auto write = [state = state_, block = std::move(block_), shared = share_ != nullptr]() mutable {
      State::Block one;
      one.bytes = std::move(block);
      if (one.bytes.empty()) return -1;
      state->hash(one);
      state->write(one);
      if (state->failed() || shared) return -1;
      return state->file.descriptor();
    };
    auto place = [state = state_, settle = std::move(settle)](bool on_disk) {
      return settle(state->digest(), !on_disk);
    };
    block_ = std::string();
    co_return co_await batched(std::move(write), std::move(place));
  }
  if (!block_.empty()) send_block();
  // After every block's write and hash on the same strand.
  auto finish = [state = state_, settle = std::move(settle)] {
    return settle(state->digest(), true);
  };
  co_return co_await base::blocking_on(state_->writer, std::move(finish));
}

asio::awaitable<void> FileSink::discard() {
  block_.clear();
  auto remove = [state = state_] { state->discard(); };
  co_await base::blocking_on(state_->writer, std::move(remove));
}

}  // namespace net
