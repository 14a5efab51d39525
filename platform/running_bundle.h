#pragma once
// The running program's application bundle, and a stand-in given by its
// executable and identifier.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform {

struct MainBundle {
  std::optional<std::string> identifier;
  // The executable's path; nothing when it cannot be learned.
  std::optional<std::filesystem::path> executable;
};

class RunningBundle {
 public:
  virtual ~RunningBundle() = default;
  // Nothing when the program has no main bundle.
  virtual std::optional<MainBundle> main_bundle() = 0;
};

// This program's bundle. Linux programs have none.
std::unique_ptr<RunningBundle> running_bundle();

class FixedBundle : public RunningBundle {
 public:
  explicit FixedBundle(MainBundle bundle) : bundle_(std::move(bundle)) {}
  std::optional<MainBundle> main_bundle() override { return bundle_; }

 private:
  MainBundle bundle_;
};

}  // namespace platform
