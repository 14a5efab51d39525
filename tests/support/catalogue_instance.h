#pragma once
// One managed instance "inst" (game folder dir/"game") on game version
// 1.20.1 whose version file names the loader's libraries, beside a fake
// catalogue that the core's connections reach. A fixture sets `loader`
// before SetUp, or calls `set_loader` later.

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/fake_catalogue.h"
#include "tests/support/one_instance_state.h"

namespace test_support {

class CatalogueInstance : public OneInstanceState {
 protected:
  void SetUp() override;
  // Stores the loader in the record and its library in the version file.
  void set_loader(std::string_view loader);
  // A mod JAR in the game folder's "mods" with a fabric.mod.json of `id`.
  std::filesystem::path put_mod(std::string_view file_name, std::string_view id);

  std::string loader = "fabric";
  FakeCatalogue catalogue;
};

}  // namespace test_support
