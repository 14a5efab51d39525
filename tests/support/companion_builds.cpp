/*
 * Writes one small mod archive per listed version into a temporary folder and points an
 * environment variable at it.
 */
#include "tests/support/companion_builds.h"

#include "tests/support/zip_files.h"

namespace test_support {

namespace {

std::string stand_in(const std::string& version) {
  // The version appears in both files, so archives for different versions differ in their bytes.
  return zip_bytes(
      {{"fabric.mod.json", R"({"schemaVersion":1,"id":"vantlock_game","version":"0.0.0",)"
                           R"("name":"Vantlock_game","depends":{"minecraft":")" +
                               version + R"("}})"},
       {"stand-in.txt", "test build " + version}});
}

}  // namespace

// folder_ is declared before variable_, so its path exists when the variable is set.
CompanionBuilds::CompanionBuilds(std::initializer_list<std::string> versions)
    : variable_("KESTROVE_TEST_COMPANION_BUILDS", folder_.path().string()) {
  for (const std::string& version : versions)
    write_file(folder_ / (version + ".jar"), stand_in(version));
}

std::string CompanionBuilds::bytes(const std::string& version) const {
  return read_file(folder_ / (version + ".jar"));
}

}  // namespace test_support
