#pragma once
// Files built into a program (see cmake/embed_files.cmake).

#include <span>
#include <string_view>

namespace platform {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated, no leading "/"
  std::string_view bytes;
};

inline const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files,
                                         std::string_view path) {
  for (const EmbeddedFile& file : files)
    if (file.path == path) return &file;
  return nullptr;
}

}  // namespace platform
