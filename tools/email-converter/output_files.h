// Files under the output folder: folders made only below it, every file written under a temporary
// name in its own folder (".qo-partial-{process id}-XXXXXX") and moved to its final name when
// complete, never over an existing file. Temporary files of a converter that no longer runs are
// removed when the output folder is opened again.
//
// Error texts, exactly:
//   "Output path is empty"
//   "Cannot create output folder {path}: {reason}"
//   "Cannot write to output folder {path}: {reason}"
//   "Output folder {path} leaves the output path"     (a link inside the output path points out)
//   "Cannot write {path}: {reason}"
//   "No free file name for {path}"                   (" (2)" up to " (999999)" all taken)
//   "Cannot write {path}: a failed write could not be undone"
//   "Cannot read {path}: {reason}"
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/result.h"

namespace qo::converter {

namespace fs = std::filesystem;

// The output folder. Every folder it hands out lies below it, also after links are followed.
class OutputRoot {
 public:
  // Creates the folder (and its parents) when missing, checks that a file can be made in it, and
  // removes temporary files left below it by converters that no longer run.
  static Result<OutputRoot> open(std::string_view path);

  const fs::path& path() const { return root_; }

  // The folder root/parts[0]/parts[1]/..., created when missing. Parts must be sanitised names.
  // Each folder is made and checked once; later calls only make sure the path still leads to the
  // folder checked (else it is made and checked again).
  Result<fs::path> folder(const std::vector<std::string>& parts) const;

 private:
  fs::path root_;       // as given, absolute
  fs::path canonical_;  // with links resolved
  // Folders already made and found inside the root: each held open (so its identity cannot pass to
  // another folder), to tell whether its path still leads to it; a bounded number of them.
  struct CheckedFolders {
    std::unordered_map<std::string, int> open;  // path -> descriptor (O_PATH)
    CheckedFolders() = default;
    CheckedFolders(const CheckedFolders&) = delete;
    CheckedFolders& operator=(const CheckedFolders&) = delete;
    ~CheckedFolders();
    bool still_there(const fs::path& p) const;
    void add(const fs::path& p);
  };
  Result<fs::path> make_and_check(const std::vector<std::string>& parts) const;
  std::shared_ptr<CheckedFolders> checked_ =
      std::make_shared<CheckedFolders>();  // shared by copies
};

// A file being written: a hidden temporary file in `dir`, moved to a free name by commit().
// Dropping it uncommitted removes the temporary file.
class PendingFile {
 public:
  static Result<PendingFile> create(const fs::path& dir);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Appends the pieces one after the other. When a write fails part-way, the file is cut back to
  // where it was, so it never ends in a torn entry; when even that fails, the file is spoilt and
  // commit() refuses it.
  Status append(std::span<const std::string_view> pieces);
  Status append(std::string_view bytes);
  // Cuts the file back to its first `size` bytes (a size it had before), so that an entry written
  // in several appends can be undone whole; when that fails, the file is spoilt.
  Status cut_back(uint64_t size);
  // Writes `bytes` at `offset`, extending the file when it ends before; a hole reads as zeros.
  // For files written out of order, and for a header filled in over bytes appended before it;
  // not otherwise to be mixed with append().
  Status write_at(uint64_t offset, std::string_view bytes);
  uint64_t size() const { return size_; }
  const fs::path& dir() const { return dir_; }
  int descriptor() const { return fd_; }
  // The bytes written so far; none when they cannot be read back.
  std::optional<std::string> read_all() const;
  // Hands the bytes written so far to `take` in order, at most `part_bytes` at a time, so a large
  // file is never held whole; stops at the first failure of `take` and returns it.
  Status read_parts(size_t part_bytes, const std::function<Status(std::string_view)>& take) const;
  // Moves the file, still under a temporary name, into `dir` (copied when `dir` lies on another
  // file system); a failure leaves it where it was.
  Status move_to(const fs::path& dir);

  // Closes the descriptor while the file waits, its bytes kept under the temporary name, so that
  // many files can wait at once; reopen() opens it again where it ended. A close that fails
  // spoils the file.
  void close_for_now();
  Status reopen();
  bool is_open() const { return fd_ >= 0; }

  // Flushes the file to disk and gives it the name `base` + `ext` in its folder, or the first free
  // of `base` + " (2)" + `ext`, " (3)", ...; an existing file is never replaced. Returns the path.
  // With `keep_earlier_copy`, a file of one of those names (up to the first free one) that an
  // earlier converter left with exactly these bytes is kept instead: this file is dropped and that
  // path returned. Each earlier file is kept for one file of this process only, so identical
  // messages of one run keep as many earlier files as there are.
  Result<fs::path> commit(std::string_view base, std::string_view ext,
                          bool keep_earlier_copy = false);

 private:
  PendingFile() = default;
  void discard();
  // The earlier file of the names `base` + `ext`, " (2)", ... that holds exactly this file's bytes
  // and was not kept yet, now kept; none when there is none.
  std::optional<fs::path> keep_earlier(std::string_view base, std::string_view ext) const;

  int fd_ = -1;
  fs::path dir_;
  fs::path temp_;
  uint64_t size_ = 0;
  bool spoilt_ = false;
};

// Writes the bytes of a file being made.
using FileBody = std::function<Status(PendingFile& file)>;

// Makes a new file `base` + `ext` in `dir` (a free name as PendingFile::commit, which also says
// what `keep_earlier_copy` does): `body` writes it under a temporary name, and it is flushed and
// named only when `body` succeeded.
Result<fs::path> write_new_file(const fs::path& dir, std::string_view base, std::string_view ext,
                                const FileBody& body, bool keep_earlier_copy = false);
// The same for a file that holds `bytes`.
Result<fs::path> write_new_file(const fs::path& dir, std::string_view base, std::string_view ext,
                                std::string_view bytes, bool keep_earlier_copy = false);

}  // namespace qo::converter
