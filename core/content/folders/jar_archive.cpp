#include "core/content/folders/jar_archive.h"

#include <fcntl.h>
#include <unistd.h>

namespace instance_content {
namespace {

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

std::optional<JarArchive> JarArchive::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto archive = from_descriptor(fd);
  ::close(fd);
  return archive;
}

std::optional<JarArchive> JarArchive::from_descriptor(int fd) {
  // libzip takes the descriptor it is given; it gets its own copy.
  const int copy = ::dup(fd);
  if (copy < 0) return std::nullopt;
  if (::lseek(copy, 0, SEEK_SET) < 0) {
    ::close(copy);
    return std::nullopt;
  }
  int error = 0;
  zip_t* archive = zip_fdopen(copy, ZIP_RDONLY, &error);
  if (!archive) {
    ::close(copy);
    return std::nullopt;
  }
  return JarArchive(archive);
}

bool JarArchive::has(std::string_view name) const {
  return zip_name_locate(archive_.get(), std::string(name).c_str(), 0) >= 0;
}

std::optional<std::string> JarArchive::read(std::string_view name, std::uint64_t cap) const {
  const zip_int64_t index = zip_name_locate(archive_.get(), std::string(name).c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &info) != 0)
    return std::nullopt;
  if ((info.valid & ZIP_STAT_SIZE) && info.size > cap) return std::nullopt;
  std::unique_ptr<zip_file_t, FileCloser> file(
      zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) return std::nullopt;
  std::string out;
  char buffer[16384];
  while (out.size() <= cap) {
    const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  if (out.size() > cap + 1) out.resize(cap + 1);
  return out;
}

}  // namespace instance_content
