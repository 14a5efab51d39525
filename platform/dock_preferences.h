#pragma once
// The Dock's preference domain of the current user, and a stand-in over a
// property list file for tests and the probe.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/property_list.h"

namespace platform {

class DockPreferences {
 public:
  virtual ~DockPreferences() = default;
  // Brings the domain up to date with what is stored; false when it cannot.
  virtual bool synchronize() = 0;
  // Every key of the domain with its value; nothing when it cannot be read.
  virtual std::optional<plist::Dictionary> copy_all() = 0;
  // Stores `value` under `key` (current user, any host). Whether it held is
  // seen by reading the domain again.
  virtual void set_value(std::string_view key, const plist::Value& value) = 0;
};

// This system's Dock. Linux has none: nothing is read or written.
std::unique_ptr<DockPreferences> dock_preferences();

// The domain kept as a binary property list in `file`: synchronize() reads
// the file again, set_value() writes the domain with the key changed to a
// new file that then replaces it.
class DockPreferencesFile : public DockPreferences {
 public:
  explicit DockPreferencesFile(std::filesystem::path file) : file_(std::move(file)) {}

  // Called before each synchronization with the number of earlier ones, so
  // that a test can stand for another program changing the Dock.
  std::function<void(std::size_t)> before_synchronize;

  bool synchronize() override;
  std::optional<plist::Dictionary> copy_all() override;
  void set_value(std::string_view key, const plist::Value& value) override;

 private:
  std::filesystem::path file_;
  std::optional<plist::Dictionary> domain_;
  std::size_t synchronized_ = 0;
};

}  // namespace platform
