/*
 * Turns JSON into the text the host stores, and replaces files with such text. The text functions
 * only build strings; atomic_write alone touches the disk, through the shared base writer.
 */
#include "host/engine/files.h"

#include "core/base/paths.h"

namespace engine {
namespace {

constexpr json::WriteStyle kStateStyle{
    .indent = 2, .sorted = true, .whole_numbers = true, .escape_markup = true};
// Differs from kStateStyle only in its indent, where -1 selects the compact form.
constexpr json::WriteStyle kFileStyle{
    .indent = -1, .sorted = true, .whole_numbers = true, .escape_markup = true};

}  // namespace

std::string state_text(const json::value& document) {
  std::string text;
  json::append_styled(text, document, kStateStyle);
  text.push_back('\n');
  return text;
}

std::string state_text(const json::object& document, std::size_t size_hint) {
  std::string text;
  text.reserve(size_hint);
  json::append_styled(text, document, kStateStyle);
  text.push_back('\n');
  return text;
}

std::string compact(const json::value& value) {
  return json::compact(value);
}

std::string compact_file(const json::value& value) {
  std::string text;
  json::append_styled(text, value, kFileStyle);
  return text;
}

Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  // The 0700 is for folders made on the way.
  return base::atomic_write(target, bytes, base::TemporaryForm{kTemporaryPrefix, 0700});
}

}  // namespace engine
