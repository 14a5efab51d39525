/*
 * Reads small files under a size cap and offers the helpers built around that for profiles, image
 * URLs and ids. read_capped reports failures as a kind plus the system's text and leaves the
 * wording to its callers; read_profile turns each of them into an empty object, from which
 * profile_model then yields "default".
 */
#include "core/accounts/skin_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/base64.h"
#include "core/base/uuid.h"
#include "core/net/downloads.h"
#include "platform/file_descriptor.h"

namespace accounts {

FileRead read_capped(const std::filesystem::path& path, std::size_t cap) {
  FileRead read;
  // O_NONBLOCK so that opening a FIFO returns at once; the type check below
  // then refuses it before any read.
  platform::FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    // ELOOP is how O_NOFOLLOW reports that the last part of the path is a symbolic link. errno is
    // read here before another call can change it.
    if (errno == ELOOP) {
      read.failure = FileRead::Failure::not_plain;
    } else {
      read.failure = FileRead::Failure::cannot_open;
      read.error = base::last_os_error();
    }
    return read;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    read.failure = FileRead::Failure::cannot_open;
    read.error = base::last_os_error();
    return read;
  }
  // A folder can be opened read-only without error, so this check is what turns it away. It looks
  // at the open handle, so the path being replaced meanwhile does not matter.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > cap) {
    read.failure = FileRead::Failure::not_plain;
    return read;
  }
  // The file may grow after the check: never hold more than one byte past the cap.
  read.bytes.resize(cap + 1);
  std::size_t have = 0;
  // read may return less than was asked for, so the loop goes on until the end of the file or a
  // full buffer.
  while (have < read.bytes.size()) {
    const ssize_t got = platform::retry_on_eintr(
        [&] { return ::read(file.get(), read.bytes.data() + have, read.bytes.size() - have); });
    if (got < 0) {
      read.failure = FileRead::Failure::read_failed;
      read.error = base::last_os_error();
      read.bytes.clear();
      return read;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  read.bytes.resize(have);
  // The spare byte was filled, so the file is larger than the cap: with a cap of 65,536, have is
  // 65,537. A file of exactly the cap passes.
  if (have > cap) {
    read.failure = FileRead::Failure::not_plain;
    read.bytes.clear();
  }
  return read;
}

json::object read_profile(const std::filesystem::path& data_dir) {
  FileRead read = read_capped(data_dir / "skins/profile.json", kProfileCap);
  if (!read.ok()) return {};
  auto value = net::parse_document(read.bytes);
  if (!value || !value->is_object()) return {};
  return std::move(value->as_object());
}

std::string profile_model(const json::object& profile) {
  auto found = profile.find("model");
  if (found != profile.end() && found->value().is_string() && found->value().get_string() == "slim")
    return "slim";
  return "default";
}

std::string png_data_url(std::string_view png) {
  return "data:image/png;base64," + base::encode(png);
}

// A UUID text has 36 characters; without its four dashes the remaining 32 fit the id rule of the
// skin library.
std::string new_skin_id() {
  std::string id = base::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

// Any failure of stat counts as absent, including a link whose target is missing or a folder that
// may not be searched.
bool exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace accounts
