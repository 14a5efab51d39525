#pragma once
// Named pipes planted where a reader expects a file. A reader that opens one
// the blocking way waits for a writer for good; these helpers let such a test
// fail instead of hanging.

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace test_support {

// Opens each pipe for writing without waiting and closes it again, so that a
// reader held in its open goes on and reads the end. True when some reader
// was there.
bool release_readers(const std::vector<std::filesystem::path>& pipes);

// Runs `work` on a thread of its own; true when it returned within
// `patience`. Otherwise the pipes are released until it returns, and false.
bool returns_within(std::chrono::milliseconds patience,
                    const std::vector<std::filesystem::path>& pipes,
                    const std::function<void()>& work);

}  // namespace test_support
