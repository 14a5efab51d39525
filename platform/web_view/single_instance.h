#pragma once
// One running copy per data directory. The first copy holds a lock file and
// listens on a Unix socket beside it; a later copy hands its arguments and
// working folder over that socket and ends. The lock is an advisory file
// lock, so a copy that crashed never blocks the next start, and only a peer
// of the same user is listened to.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_descriptor.h"

namespace platform::web {

struct HandOver {
  std::vector<std::string> arguments;
  std::string working_folder;
};

class SingleInstance {
 public:
  // Takes the lock in `folder` (made, mode 0700). Null when another copy
  // holds it and `mine` was handed to it.
  static Expected<std::unique_ptr<SingleInstance>> acquire(const std::string& folder,
                                                           const HandOver& mine);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts taking hand-overs on the main loop; each reaches `handler` there.
  void listen(std::function<void(HandOver)> handler);

  struct Parts;

 private:
  explicit SingleInstance(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace platform::web
