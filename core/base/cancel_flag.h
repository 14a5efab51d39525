#pragma once
// The flag a long piece of work reads to learn that it was cancelled: set
// once, read from any thread.

#include <atomic>
#include <memory>

namespace base {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace base
