/*
 * Builds the desktop's own dialogs from a page's JSON options and answers through a DialogDone.
 * The helpers turn the options into GTK settings. Each show_ function puts its callback on the
 * heap, hands it to the dialog's "response" handler and returns before the user answers; the
 * handler calls it with the result and then frees it and the dialog.
 */
#include "app_shell/gtk/native_dialogs.h"

#include <filesystem>
#include <string>

#include "records/json_members.h"

namespace qo {
namespace {

// True only for a member that is a JSON boolean true: "multiple": "yes" or a missing key count as
// false.
bool opt_flag(const nlohmann::json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

// Any other kind, the empty text included, shows as information.
GtkMessageType message_type(const std::string& kind) {
  return kind == "error"     ? GTK_MESSAGE_ERROR
         : kind == "warning" ? GTK_MESSAGE_WARNING
                             : GTK_MESSAGE_INFO;
}

// Saving wins over "directory": with both set, the chooser saves a file.
GtkFileChooserAction chooser_action(bool save, bool directory) {
  return save        ? GTK_FILE_CHOOSER_ACTION_SAVE
         : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                     : GTK_FILE_CHOOSER_ACTION_OPEN;
}

// Opens the chooser where "defaultPath" says: in its folder, and to save, with its name typed in.
void start_at_default_path(GtkFileChooser* fc, const std::string& def, bool save) {
  if (def.empty()) return;
  if (!save) {
    gtk_file_chooser_set_current_folder(fc, def.c_str());
    return;
  }
  // To save, "/home/u/report.txt" opens in /home/u with report.txt typed in, while a bare
  // "report.txt" sets only the name. To open, the whole value is taken as the folder.
  std::filesystem::path p(def);
  if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
  gtk_file_chooser_set_current_name(fc, p.filename().c_str());
}

// One filter a {name, extensions} entry: "*.ext" for each extension.
void add_filters(GtkFileChooser* fc, const nlohmann::json& opts) {
  if (!opts.is_object() || !opts.contains("filters") || !opts["filters"].is_array()) return;
  for (const auto& f : opts["filters"]) {
    // {"name": "Images", "extensions": ["png", "jpg"]} becomes one filter with the patterns *.png
    // and *.jpg. An entry without string extensions still adds a filter, one with no pattern.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_member(f, "name").c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (e.is_string())
          gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(fc, filter);
  }
}

// The answer of a chooser closed with `response`: the paths, the first alone, or null.
nlohmann::json chosen_paths(GtkFileChooser* fc, gint response, bool multiple) {
  // Cancel, closing the chooser or any other response than accept answers null.
  if (response != GTK_RESPONSE_ACCEPT) return nullptr;
  GSList* files = gtk_file_chooser_get_filenames(fc);
  nlohmann::json list = nlohmann::json::array();
  for (GSList* it = files; it != nullptr; it = it->next) {
    list.push_back(static_cast<char*>(it->data));
  }
  // GTK allocates the list and each name; they are freed here once copied into the JSON texts.
  g_slist_free_full(files, g_free);
  // With "multiple", an accepted chooser always answers an array.
  if (multiple) return list;
  if (!list.empty()) return list[0];
  return nullptr;
}

}  // namespace

void show_message_dialog(GtkWindow* parent, const nlohmann::json& opts, DialogDone done) {
  bool ask = text_member(opts, "buttons") == "okCancel" || text_member(opts, "buttons") == "yesNo";
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GTK_DIALOG_MODAL, message_type(text_member(opts, "kind")),
      ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text_member(opts, "message").c_str());
  std::string title = text_member(opts, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The handler is a captureless lambda turned into a function pointer, so the callback reaches it
  // through the signal's data pointer and is deleted after its call.
  auto* cb = new DialogDone(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* fn = static_cast<DialogDone*>(data);
                     (*fn)(nlohmann::json(response == GTK_RESPONSE_OK));
                     delete fn;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   cb);
  gtk_widget_show(dialog);
}

void show_file_dialog(GtkWindow* parent, const nlohmann::json& opts, bool save, DialogDone done) {
  // Saving names a single file, so "multiple" applies only to opening.
  bool multiple = !save && opt_flag(opts, "multiple");
  std::string title = text_member(opts, "title");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), parent,
      chooser_action(save, opt_flag(opts, "directory")), nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  start_at_default_path(fc, text_member(opts, "defaultPath"), save);
  add_filters(fc, opts);
  struct Pending {
    DialogDone done;
    bool multiple;
  };
  // Pending carries `multiple` along with the callback because the captureless handler cannot
  // capture it.
  auto* pending = new Pending{std::move(done), multiple};
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     p->done(chosen_paths(GTK_FILE_CHOOSER(d), response, p->multiple));
                     delete p;
                     // The native chooser is not a widget; dropping the reference from
                     // gtk_file_chooser_native_new releases it.
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace qo
