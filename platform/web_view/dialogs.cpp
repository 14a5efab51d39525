/*
 * Builds GTK dialogs, runs each in a nested main loop until the user answers, and turns the
 * response into plain values. Both file panels go through file_chooser, and a PanelLanguage around
 * it switches the process's message language for as long as the panel exists. Each public function
 * destroys its dialog before it returns, after reading out what was chosen. Cancelling a panel is
 * an ordinary empty result, not an error.
 */
#include "platform/web_view/dialogs.h"

#include <gtk/gtk.h>

#include <atomic>
#include <clocale>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web_view/web_window.h"

namespace platform::web {
namespace {

// Without a window the dialog simply has no parent to stay above.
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

// A panel's own buttons in each page language.
struct PanelWords {
  std::string_view language;
  std::string_view gettext_language;  // what LANGUAGE names it for the system's catalogues
  const char* cancel;
  const char* open;
  const char* choose;
  const char* save;
};
constexpr PanelWords kPanelWords[] = {
    {"zh-CN", "zh_CN", "取消", "打开", "选择", "保存"},
    {"en", "en", "Cancel", "Open", "Select", "Save"},
    {"ru", "ru", "Отмена", "Открыть", "Выбрать", "Сохранить"},
};

// An empty or unknown language gets the first row, so the order of kPanelWords matters: its first
// entry is the fallback.
const PanelWords& panel_words(std::string_view language) {
  for (const PanelWords& words : kPanelWords)
    if (words.language == language) return words;
  return kPanelWords[0];
}

// The catalogues' count of changes: they keep what they translated until it moves.
extern "C" int _nl_msg_cat_cntr;

// The toolkit draws its own parts of a panel (places, columns, the name
// field) in the language its message catalogues are asked in, which
// LANGUAGE names; the catalogues ignore it under the bare "C" locale, which
// then gives way to "C.UTF-8" for messages. Set for the panel's life and
// put back after, on the main thread, where every panel runs.
class PanelLanguage {
 public:
  // Saves the old state before changing it. For "ru" in a process under "C", LANGUAGE becomes "ru"
  // and LC_MESSAGES "C.UTF-8"; under a locale such as "en_US.UTF-8" only LANGUAGE changes. With an
  // empty language nothing is touched, and active_ stays false so that the destructor does nothing
  // either.
  explicit PanelLanguage(std::string_view language) {
    if (language.empty()) return;
    active_ = true;
    if (const char* before = g_getenv("LANGUAGE")) before_ = before;
    const char* messages = setlocale(LC_MESSAGES, nullptr);
    // Copied into a string because a later setlocale call may overwrite the text this pointer
    // refers to.
    if (messages) messages_before_ = messages;
    g_setenv("LANGUAGE", std::string(panel_words(language).gettext_language).c_str(), TRUE);
    if (messages_before_ == "C" || messages_before_ == "POSIX") setlocale(LC_MESSAGES, "C.UTF-8");
    ++_nl_msg_cat_cntr;
  }
  // Undoes the constructor's steps under the same conditions. A LANGUAGE that was unset is removed
  // again rather than left empty, and the counter moves once more so that translations cached for
  // the panel are dropped.
  ~PanelLanguage() {
    if (!active_) return;
    if (before_)
      g_setenv("LANGUAGE", before_->c_str(), TRUE);
    else
      g_unsetenv("LANGUAGE");
    if (messages_before_ == "C" || messages_before_ == "POSIX")
      setlocale(LC_MESSAGES, messages_before_.c_str());
    ++_nl_msg_cat_cntr;
  }
  PanelLanguage(const PanelLanguage&) = delete;
  PanelLanguage& operator=(const PanelLanguage&) = delete;

 private:
  bool active_ = false;
  std::optional<std::string> before_;
  std::string messages_before_;
};

// Returns a dialog that has not been run yet; the caller must run it and destroy it. The accept
// label and the action have to agree, as both are passed in separately.
GtkWidget* file_chooser(Window* parent, const FilePanel& panel, GtkFileChooserAction action,
                        const char* accept) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      panel.title.c_str(), parent_of(parent), action, panel_words(panel.language).cancel,
      GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  for (const FileFilter& wanted : panel.filters) {
    // The chooser takes over the new filter when it is added, so it is not released here.
    // Extensions are given without a dot: "zip" becomes the pattern "*.zip".
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& extension : wanted.extensions)
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // An existing folder is where the panel opens, whatever the action. Any other value is a
  // suggested name when saving, and the file to preselect when opening.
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
  // The text goes through "%s" because GTK reads this argument as a printf format, and a percent
  // sign in a message would otherwise be taken as a directive.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_of(parent), GTK_DIALOG_MODAL, message_type(box.kind),
                             GTK_BUTTONS_NONE, "%s", box.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  if (!box.detail.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", box.detail.c_str());
  // Each button's response id is its index, so the result of the run needs no lookup. GTK's own
  // responses, such as closing the window, are negative and all become -1.
  for (std::size_t i = 0; i < box.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons[i].c_str(), static_cast<int>(i));
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response >= 0 ? response : -1;
}

Expected<std::vector<std::string>> open_panel(Window* parent, const FilePanel& panel) {
  // Must come before the dialog is built, because the toolkit looks up its words while building
  // and running it. As a local it is undone when the function returns, after the dialog is
  // destroyed.
  PanelLanguage language(panel.language);
  const PanelWords& words = panel_words(panel.language);
  GtkWidget* dialog = file_chooser(
      parent, panel,
      panel.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      // A folder is chosen as a place (an export's destination, a game
      // folder), not opened.
      panel.directory ? words.choose : words.open);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), panel.multiple);
  std::vector<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The caller owns both the list and every name in it, so each name is copied and freed before
    // the list itself goes.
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
  PanelLanguage language(panel.language);
  GtkWidget* dialog =
      file_chooser(parent, panel, GTK_FILE_CHOOSER_ACTION_SAVE, panel_words(panel.language).save);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The name can be null even after an accept, when the choice has no local path; the result
    // then stays empty.
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace platform::web
