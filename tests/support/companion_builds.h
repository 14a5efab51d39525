#pragma once
// Stand-in companion mod archives for a test build's core: the product
// carries none, so a test that follows the mod into an instance provides
// its own, one per base game version, for as long as the object lives.

#include <filesystem>
#include <initializer_list>
#include <string>

#include "tests/support/scoped_variable.h"
#include "tests/support/temp_dir.h"

namespace test_support {

class CompanionBuilds {
 public:
  explicit CompanionBuilds(std::initializer_list<std::string> versions);
  // The archive offered for that version.
  std::string bytes(const std::string& version) const;
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempDir folder_;
  ScopedVariable variable_;
};

}  // namespace test_support
