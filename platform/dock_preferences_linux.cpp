/*
 * Supplies a Dock object that fails to synchronize, has no domain and ignores writes, so callers
 * hold a real object and need no null check.
 */
#include "platform/dock_preferences.h"

namespace platform {

namespace {

class NoDock : public DockPreferences {
 public:
  bool synchronize() override { return false; }
  std::optional<plist::Dictionary> copy_all() override { return std::nullopt; }
  void set_value(std::string_view, const plist::Value&) override {}
};

}  // namespace

std::unique_ptr<DockPreferences> dock_preferences() {
  return std::make_unique<NoDock>();
}

}  // namespace platform
