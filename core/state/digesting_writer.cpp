/*
 * Writes a stream to a file and computes its SHA-1 on the way. append writes first, then gathers
 * the bytes into blocks; full blocks pass through a bounded queue to one helper thread and return
 * through a spare list. finish must come after the last append: it joins the helper and hashes the
 * remainder.
 */
#include "core/state/digesting_writer.h"

#include <openssl/evp.h>

#include <cerrno>

#include "core/state/file_hash.h"

namespace network {
namespace {
constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kQueuedBlocks = 8;
}  // namespace

struct DigestingWriter::Digest {
  struct Deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> context{EVP_MD_CTX_new()};
  // False when the context could not be created or set up; append and finish then report an
  // out-of-memory error.
  bool ready = context && EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) == 1;
};

DigestingWriter::DigestingWriter(TransferFile& file)
    : file_(file), digest_(std::make_unique<Digest>()) {
  block_.reserve(kBlock);
}

DigestingWriter::~DigestingWriter() {
  // Destroying a std::thread that is still joinable would terminate the process.
  stop_helper();
}

void DigestingWriter::consume(const std::string& block) {
  EVP_DigestUpdate(digest_->context.get(), block.data(), block.size());
}

void DigestingWriter::start_helper() {
  helper_ = std::thread([this] { helper_loop(); });
}

void DigestingWriter::helper_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // Checked after the wait, so closing_ ends the loop only once the queued blocks are hashed.
    if (queue_.empty()) return;
    std::string block = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    // Hashing runs unlocked so that append can queue meanwhile. The digest needs no lock, as
    // finish touches it only after the join.
    lock.unlock();
    consume(block);
    block.clear();
    lock.lock();
    spare_.push_back(std::move(block));
  }
}

void DigestingWriter::stop_helper() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

Result<void> DigestingWriter::append(std::string_view bytes) {
  if (!digest_->ready) return fail(os_error_text(ENOMEM));
  KS_TRY(file_.write(bytes));
  while (!bytes.empty()) {
    // With an empty block_, 2.5 MiB queues two full blocks and leaves 0.5 MiB behind for the next
    // call or finish.
    std::size_t take = std::min(bytes.size(), kBlock - block_.size());
    block_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (block_.size() < kBlock) break;
    if (!helper_.joinable()) start_helper();
    std::unique_lock lock(mutex_);
    // Holds the caller back when hashing lags, which bounds the memory to about ten blocks.
    changed_.wait(lock, [this] { return queue_.size() < kQueuedBlocks; });
    queue_.push_back(std::move(block_));
    // Fresh memory costs a page fault per page; written blocks come back.
    if (!spare_.empty()) {
      block_ = std::move(spare_.front());
      spare_.pop_front();
    } else {
      block_ = std::string();
      block_.reserve(kBlock);
    }
    lock.unlock();
    changed_.notify_all();
  }
  return {};
}

Result<std::string> DigestingWriter::finish() {
  if (!digest_->ready) return fail(os_error_text(ENOMEM));
  stop_helper();
  if (!block_.empty()) consume(block_);
  block_.clear();
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest_->context.get(), bytes, &length);
  return hex_digest(bytes, length);
}

}  // namespace network
