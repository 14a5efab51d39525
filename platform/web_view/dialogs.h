#pragma once
// Message boxes and file panels, modal to a window. Main thread only.

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform::web {

class Window;

enum class MessageKind { info, warning, error, question };

struct MessageBox {
  MessageKind kind = MessageKind::info;
  std::string title;
  std::string message;
  std::string detail;
  std::vector<std::string> buttons;
};
// The index of the chosen button; -1 when the box was dismissed.
int show_message(Window* parent, const MessageBox& box);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct FilePanel {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool directory = false;  // open only
  bool multiple = false;   // open only
  // The page's language ("zh-CN", "en", "ru"): the panel's buttons and the
  // system's own words in it follow it. Empty: 简体中文 buttons, the
  // process's language for the rest.
  std::string language;
};
// The chosen paths; empty when nothing was chosen.
Expected<std::vector<std::string>> open_panel(Window* parent, const FilePanel& panel);
// The chosen path; nothing when none was chosen.
Expected<std::optional<std::string>> save_panel(Window* parent, const FilePanel& panel);

}  // namespace platform::web
