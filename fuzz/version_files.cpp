// Version files with inheritance: the input is a version file and, after a
// line "---", the file of the version it may inherit from ("parent"); both
// are resolved into one document and its libraries, as a launch does.
#include "core/game/versions/version_files.h"

#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  std::string_view child = text, parent;
  if (std::size_t split = text.find("\n---\n"); split != std::string_view::npos) {
    child = text.substr(0, split);
    parent = text.substr(split + 5);
  }
  const std::filesystem::path root = fuzz::scratch() / "root";
  fuzz::write(root / "versions" / "child" / "child.json", child);
  fuzz::write(root / "versions" / "parent" / "parent.json", parent);
  auto resolved = game::versions::resolve_version(root, "child");
  if (resolved) (void)game::versions::libraries(root, resolved->document);
  return 0;
}
