#pragma once
// System errors of the Java runtime store: a kind and a text. The kind
// decides whether installing moves on to the next storage root.

#include <expected>
#include <string>
#include <string_view>

namespace game::java {

enum class IoKind {
  permission_denied,
  read_only_file_system,
  not_found,
  invalid_data,
  interrupted,
  other
};

struct IoError {
  IoKind kind = IoKind::other;
  std::string text;
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

// The error for an errno value: its kind and "strerror (os error N)".
IoError io_error(int errno_value);
// The same kind with a text of our own.
IoError io_error(int errno_value, std::string text);
inline IoError invalid_storage(std::string text) {
  return {IoKind::invalid_data, std::move(text)};
}

inline std::unexpected<IoError> io_fail(IoError error) {
  return std::unexpected(std::move(error));
}

}  // namespace game::java

namespace game::java {
// An error of the same kind as `like` with another text.
inline IoError io_error_like(const IoError& like, std::string text) {
  return {like.kind, std::move(text)};
}
}  // namespace game::java
