#pragma once
// What the downloads of one batch share. A ceiling on the connections they
// hold at once: every stream, probe and segment of the batch holds one of
// its permits (segments only where the server answers over HTTP/1.1: over
// a multiplexed connection they open none), so a large file fetched in
// segments beside the others never takes the batch above the connections
// its parallelism allows. And the placement of their files on a disk: a
// verified file is closed without a flush of its own and waits, under the
// temporary name it was written under, until the batch is placed, when the
// file systems of all of them are flushed together and then every file is
// renamed onto its target: one rename per file, as without a batch. A file
// is thus on the disk before it takes its target's name, at the pace of one
// flush per batch rather than one per file, and a crash leaves nothing but
// temporary files beside the targets.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/async_semaphore.h"
#include "core/base/result.h"

namespace net {

class TransferShare {
 public:
  explicit TransferShare(std::size_t connections);
  ~TransferShare();  // removes the files that were never placed
  TransferShare(const TransferShare&) = delete;
  TransferShare& operator=(const TransferShare&) = delete;

  // Waits, without a time limit, for one of the batch's connections.
  boost::asio::awaitable<base::AsyncSemaphore::Permit> connection();

  // `file`, verified, complete and closed but perhaps not yet on the disk
  // (the file system `device`), is to replace `target`. Before `place` it is
  // held for it, under its own temporary name; after, it is flushed and
  // renamed at once. A failure removes the file.
  Result<void> settle(const std::filesystem::path& file, const std::filesystem::path& target,
                      dev_t device);

  // Blocking: flushes the file systems of the held files (each file on its
  // own where its file system's flush does not hold), then renames each
  // onto its target. Every file that can be placed is; the answer is the
  // first failure's text. Files settled later are placed one by one.
  Result<void> place();

 private:
  struct Held {
    std::string file;
    std::string target;
    dev_t device;
  };

  base::AsyncSemaphore connections_;
  std::mutex mutex_;
  std::vector<Held> held_;
  bool placed_ = false;
};

}  // namespace net
