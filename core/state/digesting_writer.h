#pragma once
// Writes a stream of bytes to a transfer file while computing its SHA-1. A
// stream that grows past one block is handed, block by block, to a helper
// thread, so that receiving, hashing and writing overlap; small streams are
// written on the caller's thread at the end.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/state/result.h"
#include "core/state/transfer_files.h"

namespace network {

class DigestingWriter {
 public:
  // `file` must be open and outlive the writer.
  explicit DigestingWriter(TransferFile& file);
  ~DigestingWriter();
  DigestingWriter(const DigestingWriter&) = delete;
  DigestingWriter& operator=(const DigestingWriter&) = delete;

  // Takes `bytes`; fails with an earlier write's error.
  Result<void> append(std::string_view bytes);

  // Writes what is left and answers the SHA-1 as 40 lower-case hexadecimal digits.
  Result<std::string> finish();

 private:
  struct Digest;
  void start_helper();
  void helper_loop();
  Result<void> consume(const std::string& block);  // hash and write one block
  void stop_helper();

  TransferFile& file_;
  std::unique_ptr<Digest> digest_;
  std::string block_;
  std::thread helper_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::deque<std::string> spare_;  // written blocks, kept for reuse
  bool closing_ = false;
  std::optional<std::string> error_;
};

}  // namespace network
