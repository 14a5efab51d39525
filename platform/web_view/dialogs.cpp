#include "platform/web_view/dialogs.h"

#include <gtk/gtk.h>

#include "platform/web_view/web_window.h"

namespace platform::web {
namespace {

GtkWindow* parent_of(Window* window) {
  return window ? GTK_WINDOW(window->native_handle()) : nullptr;
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::question:
      return GTK_MESSAGE_QUESTION;
    case MessageKind::info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

GtkWidget* file_chooser(Window* parent, const FilePanel& panel, GtkFileChooserAction action,
                        const char* accept) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(panel.title.c_str(), parent_of(parent), action, "取消",
                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  for (const FileFilter& wanted : panel.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& extension : wanted.extensions)
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (!panel.default_path.empty()) {
    if (g_file_test(panel.default_path.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, panel.default_path.c_str());
    else if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
      gtk_file_chooser_set_current_name(chooser, panel.default_path.c_str());
    else
      gtk_file_chooser_set_filename(chooser, panel.default_path.c_str());
  }
  return dialog;
}

}  // namespace

int show_message(Window* parent, const MessageBox& box) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_of(parent), GTK_DIALOG_MODAL, message_type(box.kind),
                             GTK_BUTTONS_NONE, "%s", box.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  if (!box.detail.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", box.detail.c_str());
  for (std::size_t i = 0; i < box.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons[i].c_str(), static_cast<int>(i));
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response >= 0 ? response : -1;
}

Expected<std::vector<std::string>> open_panel(Window* parent, const FilePanel& panel) {
  GtkWidget* dialog = file_chooser(
      parent, panel,
      panel.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      // A folder is chosen as a place (an export's destination, a game
      // folder), not opened.
      panel.directory ? "选择" : "打开");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), panel.multiple);
  std::vector<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item; item = item->next) {
      chosen.emplace_back(static_cast<char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(names);
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

Expected<std::optional<std::string>> save_panel(Window* parent, const FilePanel& panel) {
  GtkWidget* dialog = file_chooser(parent, panel, GTK_FILE_CHOOSER_ACTION_SAVE, "保存");
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace platform::web
