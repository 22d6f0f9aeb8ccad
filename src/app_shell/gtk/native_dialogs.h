// The desktop's own dialogs a page asks for: a message, and the file chooser to open or save.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "records/result.h"

namespace qo {

// Called once, on the event-loop thread, with what the user chose.
using DialogDone = std::function<void(Result<nlohmann::json>)>;

// A modal message over `parent` with the options' "title", "message" and "kind" ("error",
// "warning", else information). With "buttons" "okCancel" or "yesNo" it offers OK and Cancel,
// else OK alone. Answers true when OK was pressed, false otherwise.
void show_message_dialog(GtkWindow* parent, const nlohmann::json& opts, DialogDone done);

// The file chooser over `parent`, to save one file (asking before it overwrites one) or to open a
// file, several ("multiple") or a folder ("directory"). The options' "title", "defaultPath" (the
// folder to open in; to save, the folder and the name) and "filters" ([{name, extensions}]) shape
// it. Answers the chosen path, a list of paths with "multiple", or null when nothing was chosen.
void show_file_dialog(GtkWindow* parent, const nlohmann::json& opts, bool save, DialogDone done);

}  // namespace qo
