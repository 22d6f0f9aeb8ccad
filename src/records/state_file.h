// Files that hold the program's state ("schedules.json", the sync history): folders made private
// to the user (0700), files written whole into a temporary file in the same folder, flushed and
// renamed over the old one (0600), so an interrupted write leaves the previous file readable.
// Callers hold their own lock around a read-modify-write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace qo {

// The folder of the state files: `app_data_dir` when given and not empty, else the current
// directory, else the empty path. Never fails.
std::filesystem::path resolve_data_dir(const std::optional<std::filesystem::path>& app_data_dir);

// Creates `dir` and every missing parent with mode 0700; folders that exist keep their mode. An
// empty path stands for the current directory and creates nothing. Error: the operating system's
// text for the first folder that could not be made.
Status make_private_dirs(const std::filesystem::path& dir);

struct StateFileText {
  enum class Kind { Missing, Unreadable, Read };
  Kind kind = Kind::Missing;
  std::string text;  // the whole file when Read
};

// Reads the whole file. Missing: no file at `path` (nor a folder on the way to it). Unreadable:
// something is there but cannot be opened or read (a folder, no permission, an I/O error).
StateFileText read_state_file(const std::filesystem::path& path);

// Writes `text` to "{path}.tmp-{pid}" (mode 0600, not following a link), flushes it, renames it
// over `path` and flushes the folder. On failure the temporary file is removed and `path` is left
// as it was. Before that, temporary files of this name ("{file name}.tmp-{pid}" in the same
// folder) whose process no longer runs are removed: a writer killed before its rename leaves one
// behind; those of live processes, this one included, are left alone. Error: the operating
// system's text of the failed step.
Status write_state_file(const std::filesystem::path& path, std::string_view text);

// Renames `path` to "{path}.unreadable-{UTC time as YYYYMMDDTHHMMSSZ}" and returns the new name.
// Error: the operating system's text of the failed rename.
Result<std::filesystem::path> set_aside_state_file(const std::filesystem::path& path);

}  // namespace qo
