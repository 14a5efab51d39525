/*
 * Prepares an instance whose loader is kept in step in the fixture, the stored record and the
 * version file on disk. SetUp fills in the instance, runs the base set-up and then calls
 * set_loader, which needs the state and folder to exist.
 */
#include "tests/support/catalogue_instance.h"

#include "core/base/json.h"
#include "tests/support/zip_files.h"

namespace test_support {
namespace {

std::string library_of(std::string_view loader) {
  // "neoforge" also contains "forge", so it has to be tested first.
  if (loader.find("neoforge") != std::string_view::npos) return "net.neoforged:neoforge:21.1.1";
  if (loader.find("forge") != std::string_view::npos) return "net.minecraftforge:forge:47.2.0";
  if (loader.find("quilt") != std::string_view::npos) return "org.quiltmc:quilt-loader:0.26.0";
  if (loader.find("fabric") != std::string_view::npos) return "net.fabricmc:fabric-loader:0.15.11";
  return "";
}

}  // namespace

void CatalogueInstance::SetUp() {
  instance.version = "1.20.1";
  instance.loader = loader;
  instance.managed = true;
  OneInstanceState::SetUp();
  set_loader(loader);
}

void CatalogueInstance::set_loader(std::string_view name) {
  loader = std::string(name);
  json::array libraries;
  // An unknown loader leaves the list empty, so the version file names no library.
  if (std::string library = library_of(loader); !library.empty())
    libraries.push_back(json::object{{"name", library}});
  write_file(dir / "data/cache/versions/1.20.1/1.20.1.json",
             json::compact(json::object{{"id", "1.20.1"}, {"libraries", libraries}}));
  // A failed update returns from here, before instance.loader changes.
  ASSERT_TRUE(state->update_db_blocking([&](state::Database& db) {
    for (auto& stored : db.instances)
      if (stored.id == instance.id) stored.loader = loader;
  }));
  instance.loader = loader;
}

std::filesystem::path CatalogueInstance::put_mod(std::string_view file_name, std::string_view id) {
  const auto path = game_dir / "mods" / std::string(file_name);
  write_zip(path, {{"fabric.mod.json", json::compact(json::object{{"id", id}, {"name", id}})}});
  return path;
}

}  // namespace test_support
