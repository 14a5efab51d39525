#pragma once
// Writes a stream of bytes to a transfer file while computing its SHA-1.
// Bytes are written at once; once the stream grows past one block, hashing
// moves block by block to a helper thread, so that receiving and hashing
// overlap. Small streams are hashed on the caller's thread at the end.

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

  // Writes `bytes` to the file and queues them for the hash.
  Result<void> append(std::string_view bytes);

  // Hashes what is left and answers the SHA-1 as 40 lower-case hexadecimal digits.
  Result<std::string> finish();

 private:
  struct Digest;
  void start_helper();
  void helper_loop();
  void consume(const std::string& block);  // hashes one block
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
};

}  // namespace network
