/*
 * Finds the folder of the loaded module that holds this code and hands each .otf file in it to
 * fontconfig, ignoring the ones it refuses.
 */
#include "platform/web_view/web_process/page_faces.h"

#include <dlfcn.h>
#include <fontconfig/fontconfig.h>

#include <filesystem>
#include <system_error>

namespace platform::web::web_process {

void add_page_faces() {
  // Looking up this function's own address names this module's file; the engine's program would
  // lead to another folder.
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&add_page_faces), &info) || !info.dli_fname) return;
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::path(info.dli_fname).parent_path();
  // Stepped with an error code: nothing here may throw in the engine's process.
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().extension() != ".otf") continue;
    const std::string path = entry->path().string();
    (void)FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str()));
  }
}

}  // namespace platform::web::web_process
