#include "core/worlds/external_instances/loader.h"

#include <array>
#include <string_view>

#include "core/base/ascii.h"
#include "core/base/json.h"

namespace worlds::external_instances {
namespace {

struct LoaderMarks {
  std::string_view loader;
  std::array<std::string_view, 5> marks;  // empty entries unused
};

// Tested in this order: a Quilt or NeoForge version also names the loader it
// grew out of, so the younger loader's marks come first.
constexpr LoaderMarks kLoaders[] = {
    {"Quilt", {"org.quiltmc:", "org.quiltmc.loader"}},
    {"NeoForge", {"net.neoforged:", "neoforge"}},
    {"Fabric", {"net.fabricmc:", "net.fabricmc.loader"}},
    {"Forge",
     {"net.minecraftforge:", "minecraftforge:", "fmltweaker", "modlauncher", "bootstraplauncher"}},
};

constexpr std::string_view kVanilla = "原版";

}  // namespace

std::string loader(const json::value& version) {
  const std::string text = base::lower(json::compact(version));
  for (const auto& entry : kLoaders)
    for (std::string_view mark : entry.marks)
      if (!mark.empty() && text.find(mark) != std::string::npos) return std::string(entry.loader);
  return std::string(kVanilla);
}

}  // namespace worlds::external_instances
