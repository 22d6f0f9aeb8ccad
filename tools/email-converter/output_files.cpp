/*
 * Writes every output file under a temporary name and gives it a final name only when it is
 * complete, never over an existing file. OutputRoot::open resolves and probes the output folder
 * and sweeps away temporaries of converters that no longer run. folder() makes subfolders one part
 * at a time, refuses any that resolve outside the canonical root, and caches checked folders by
 * open descriptor. A PendingFile is filled by append, cut_back or write_at, and commit flushes,
 * closes and renames it to the first free " (n)" name. Two process-wide tables behind mutexes
 * remember the last suffix taken per name and which earlier files were kept.
 */
#include "output_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace qo::converter {
namespace {

// A name's suffixes run up to " (999999)"; a folder that full of one name is refused.
constexpr int kMaxSuffix = 999999;
// Names whose last suffix is remembered (see NextSuffixes); past this the memory starts anew.
constexpr size_t kMaxRememberedNames = 65536;
// The reason given once cut_back has failed: from then on every append, cut_back, move_to and
// commit of that file returns it.
constexpr std::string_view kSpoilt = "a failed write could not be undone";

// Both temp_template and is_left_partial use this prefix, so a file named with any other prefix is
// never swept.
constexpr std::string_view kPartialPrefix = ".qo-partial-";
// How deep below the output folder, and over how many entries, left temporary files are sought.
constexpr int kMaxCleanupDepth = 16;
constexpr size_t kMaxCleanupEntries = 200000;
// How many checked folders are held open at most (the list starts again when full).
constexpr size_t kMaxCheckedFolders = 256;

std::string reason(int errnum) { return std::strerror(errnum); }

// Signal 0 sends nothing and only tests the pid; EPERM means the process exists under another
// user, so it counts as alive.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A temporary file name of a converter that no longer runs: ".qo-partial-{pid}-XXXXXX", or the
// older ".qo-partial-XXXXXX" without a process id.
bool is_left_partial(std::string_view name) {
  if (!name.starts_with(kPartialPrefix)) return false;
  name.remove_prefix(kPartialPrefix.size());
  size_t dash = name.find('-');
  // No dash after the prefix is the older form without a process id, and it is always taken as
  // left over.
  if (dash == std::string_view::npos) return true;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    // A non-digit before the dash means the name is not of this form, so the file is kept; the cap
    // stops a long digit run from overflowing pid_t.
    if (c < '0' || c > '9' || pid > 100000000) return false;
    pid = pid * 10 + (c - '0');
  }
  // This process's own temporaries are never taken, and pid 0 is refused because kill(0, 0) would
  // test the process group rather than a process.
  return pid > 0 && pid != ::getpid() && !process_alive(pid);
}

std::string temp_template(const fs::path& dir) {
  // The temporary lies in the target folder itself, so commit's rename stays within one file
  // system.
  return (dir / fmt::format("{}{}-XXXXXX", kPartialPrefix, ::getpid())).string();
}

// 0 when a file can be made in `dir`, else the errno of the failure.
int probe_writable(const fs::path& dir) {
  std::string templ = temp_template(dir);
  // mkostemp replaces the XXXXXX inside templ, so templ then holds the real name to unlink.
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(templ.c_str());
  return 0;
}

void remove_left_partials(const fs::path& root) {
  std::error_code ec;
  // An error opening the root or advancing the iterator sets ec and ends the sweep quietly;
  // unreadable folders are skipped.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  size_t seen = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Bounds the cost of a huge tree: past the limit the rest is left unswept.
    if (++seen > kMaxCleanupEntries) return;
    // Entries at this depth are still checked, but folders there are not entered.
    if (it.depth() >= kMaxCleanupDepth) it.disable_recursion_pending();
    std::error_code type_ec;
    // is_regular_file follows links, so the is_symlink test keeps a link to a file from counting;
    // only plain files are removed.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (is_left_partial(it->path().filename().string())) fs::remove(it->path(), type_ec);
  }
}

// True when `inner` is `outer` or lies below it (both canonical).
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components: outer /a/b holds /a/b/c, but not /a/bc (component "bc"
  // differs) or /a (inner ends first).
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

Status make_folder(const fs::path& p) {
  // EEXIST counts as success even when the entry is not a folder; make_and_check tests that next.
  if (::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return err(fmt::format("Cannot create output folder {}: {}", p.string(), reason(errno)));
}

std::string candidate_name(std::string_view base, std::string_view ext, int n) {
  // The first name carries no suffix; base "Hi", ext ".eml", n 3 gives "Hi (3).eml".
  if (n == 1) return fmt::format("{}{}", base, ext);
  return fmt::format("{} ({}){}", base, n, ext);
}

// The suffix each name that was found taken last got in this process, so the next file of that
// name starts looking there: a folder of n messages of one subject then costs n renames instead of
// n²/2. Only a hint: a name taken since (by anyone) is still passed over, and files committed
// together of one name in one folder are committed one after another (see FileCommits).
class NextSuffixes {
 public:
  int first_to_try(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = next_.find(name);
    return it == next_.end() ? 1 : it->second;
  }
  void took(const std::string& name, int n) {
    std::lock_guard lock(mutex_);
    if (n == 1) return;  // a name that was free stays unremembered
    // When the table is full and the name is new, the whole table is dropped; only hints are lost.
    if (next_.size() >= kMaxRememberedNames && !next_.contains(name)) next_.clear();
    // Stores n + 1: after "Hi (3).eml" is taken, the next "Hi.eml" starts trying at 4.
    next_[name] = n + 1;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, int> next_;
};

NextSuffixes& next_suffixes() {
  static NextSuffixes suffixes;
  return suffixes;
}

// When this process started, by the clock that stamps files: a file last changed before it was
// written by an earlier process.
const timespec kStartedAt = [] {
  // Set during static initialisation, before this process writes any file.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}();

bool changed_before_start(const struct stat& st) {
  // Seconds decide unless they are equal; then nanoseconds do, e.g. a stamp of 100.2 s against a
  // start of 100.5 s is earlier.
  if (st.st_mtim.tv_sec != kStartedAt.tv_sec) return st.st_mtim.tv_sec < kStartedAt.tv_sec;
  return st.st_mtim.tv_nsec < kStartedAt.tv_nsec;
}

// The earlier files this process kept in place of a file of its own (PendingFile::commit).
class KeptFiles {
 public:
  // False when `path` was kept already.
  bool keep(const fs::path& path) {
    std::lock_guard lock(mutex_);
    // insert reports false for a path already present, so each earlier file serves at most one
    // commit.
    return kept_.insert(path.string()).second;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> kept_;
};

KeptFiles& kept_files() {
  static KeptFiles kept;
  return kept;
}

// Whether the first `size` bytes of the two files are the same.
bool same_bytes(int a, int b, uint64_t size) {
  constexpr size_t kPart = 64 * 1024;
  std::string part_a(kPart, '\0'), part_b(kPart, '\0');
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPart, size - at));
    ssize_t n = ::pread(a, part_a.data(), want, static_cast<off_t>(at));
    // b is read for exactly the n bytes a gave; a failed read, an early end of either file or a
    // short read of b counts as different.
    if (n <= 0 || ::pread(b, part_b.data(), static_cast<size_t>(n), static_cast<off_t>(at)) != n)
      return false;
    if (std::memcmp(part_a.data(), part_b.data(), static_cast<size_t>(n)) != 0) return false;
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// Whether `path` is a regular file that an earlier process left with the `size` bytes of `fd`.
bool earlier_copy(const fs::path& path, int fd, uint64_t size) {
  // O_NOFOLLOW makes a link at the name fail to open, so a link is never kept.
  int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (other < 0) return false;
  struct stat st {};
  // Cheap tests run first; changed_before_start stops files written by this run from passing as
  // earlier copies.
  const bool same = ::fstat(other, &st) == 0 && S_ISREG(st.st_mode) &&
                    static_cast<uint64_t>(st.st_size) == size && changed_before_start(st) &&
                    same_bytes(fd, other, size);
  ::close(other);
  return same;
}

// Moves `from` to `to` unless `to` exists: 0, or the errno of the failure (EEXIST when taken).
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS means the file system or kernel lacks RENAME_NOREPLACE; any other errno,
  // EEXIST included, goes to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace rename: a hard link fails just as well on a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

Status write_all(int fd, std::string_view bytes, const fs::path& shown) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A write cut off by a signal is retried; a short write loops on the bytes left.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(fmt::format("Cannot write {}: {}", shown.string(), reason(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<OutputRoot> OutputRoot::open(std::string_view path) {
  if (path.empty()) return err("Output path is empty");
  std::error_code ec;
  // root_ keeps the given spelling, made absolute and free of "." and ".."; canonical_ has links
  // resolved for is_within.
  fs::path root = fs::absolute(fs::path(path), ec).lexically_normal();
  // An existing folder is no error; an existing file of that name sets ec.
  if (!ec) fs::create_directories(root, ec);
  fs::path canonical = ec ? fs::path() : fs::canonical(root, ec);
  if (ec || !fs::is_directory(canonical))
    return err(fmt::format("Cannot create output folder {}: {}", std::string(path),
                           ec ? ec.message() : "not a folder"));
  // Probing before the sweep means nothing is removed from a folder this process cannot write to.
  if (int failure = probe_writable(canonical); failure != 0)
    return err(
        fmt::format("Cannot write to output folder {}: {}", std::string(path), reason(failure)));
  remove_left_partials(canonical);
  OutputRoot out;
  out.root_ = std::move(root);
  out.canonical_ = std::move(canonical);
  return out;
}

OutputRoot::CheckedFolders::~CheckedFolders() {
  for (const auto& [path, fd] : open) ::close(fd);
}

bool OutputRoot::CheckedFolders::still_there(const fs::path& p) const {
  auto it = open.find(p.native());
  struct stat now {
  }, then{};
  // Compares device and inode of what the path leads to now with the held descriptor, so a folder
  // renamed away or replaced at that path fails the test.
  return it != open.end() && ::stat(p.c_str(), &now) == 0 && ::fstat(it->second, &then) == 0 &&
         S_ISDIR(now.st_mode) && now.st_dev == then.st_dev && now.st_ino == then.st_ino;
}

void OutputRoot::CheckedFolders::add(const fs::path& p) {
  // When full, every descriptor is closed and the map cleared; later folders are simply checked
  // again.
  if (open.size() >= kMaxCheckedFolders) {
    for (const auto& [path, fd] : open) ::close(fd);
    open.clear();
  }
  int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be held open stays uncached and is checked again on each call.
  if (fd < 0) return;
  auto [it, fresh] = open.try_emplace(p.native(), fd);
  // A path already present has its older descriptor closed and replaced.
  if (!fresh) ::close(std::exchange(it->second, fd));
}

Result<fs::path> OutputRoot::folder(const std::vector<std::string>& parts) const {
  fs::path p = root_;
  for (const auto& part : parts) p /= part;
  if (checked_->still_there(p)) return p;
  auto made = make_and_check(parts);
  // Only a successful check is cached.
  if (made) checked_->add(*made);
  return made;
}

Result<fs::path> OutputRoot::make_and_check(const std::vector<std::string>& parts) const {
  fs::path p = root_;
  for (const auto& part : parts) {
    p /= part;
    if (auto made = make_folder(p); !made) return std::move(made).take_error();
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    // Each prefix is made and checked before the next part, so with parts {"a", "b"} a link root/a
    // leading elsewhere is refused before anything is made inside it.
    if (ec || !is_within(real, canonical_))
      return err(fmt::format("Output folder {} leaves the output path", p.string()));
    if (!fs::is_directory(real, ec))
      return err(fmt::format("Cannot create output folder {}: {}", p.string(), "not a folder"));
  }
  return p;
}

Result<PendingFile> PendingFile::create(const fs::path& dir) {
  std::string templ = temp_template(dir);
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  // The message names the folder because the temporary name means nothing to a reader.
  if (fd < 0) return err(fmt::format("Cannot write {}: {}", dir.string(), reason(errno)));
  PendingFile file;
  file.fd_ = fd;
  file.dir_ = dir;
  file.temp_ = templ;
  return file;
}

// Members start empty (fd_ -1, temp_ empty), so the discard() inside the assignment touches
// nothing.
PendingFile::PendingFile(PendingFile&& other) noexcept { *this = std::move(other); }

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // This object's own temporary file is closed and removed before the other's is taken over.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::move(other.dir_);
    temp_ = std::exchange(other.temp_, fs::path());
    size_ = std::exchange(other.size_, 0);
    // The moved-from object is left empty, so its destructor removes nothing.
    spoilt_ = std::exchange(other.spoilt_, false);
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  // After a successful commit temp_ is empty, so the named file stays.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  fd_ = -1;
  temp_.clear();
}

Status PendingFile::append(std::string_view bytes) {
  return append(std::span<const std::string_view>(&bytes, 1));
}

Status PendingFile::append(std::span<const std::string_view> pieces) {
  if (spoilt_) return err(fmt::format("Cannot write {}: {}", dir_.string(), kSpoilt));
  const uint64_t before = size_;
  for (std::string_view piece : pieces) {
    if (auto s = write_all(fd_, piece, dir_); !s) {
      (void)cut_back(before);
      return s;
    }
    size_ += piece.size();
  }
  return {};
}

Status PendingFile::cut_back(uint64_t size) {
  if (spoilt_) return err(fmt::format("Cannot write {}: {}", dir_.string(), kSpoilt));
  // Both steps are needed: truncating does not move the descriptor's offset, and the next write()
  // would leave a hole.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 ||
      ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) {
    spoilt_ = true;
    return err(fmt::format("Cannot write {}: {}", dir_.string(), kSpoilt));
  }
  size_ = size;
  return {};
}

Status PendingFile::write_at(uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    // pwrite leaves the descriptor's offset where append left it.
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(fmt::format("Cannot write {}: {}", dir_.string(), reason(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  // Size only grows: at size 100, writing 10 bytes at 20 keeps 100, while 10 bytes at 200 gives
  // 210.
  size_ = std::max(size_, offset);
  return {};
}

std::optional<std::string> PendingFile::read_all() const {
  std::string all(size_, '\0');
  size_t got = 0;
  while (got < all.size()) {
    ssize_t n = ::pread(fd_, all.data() + got, all.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // An end of file before size_ bytes, or a read error, gives no result.
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return all;
}

Status PendingFile::read_parts(size_t part_bytes,
                               const std::function<Status(std::string_view)>& take) const {
  // The buffer never exceeds the file's size, so a small file gets a small buffer.
  std::string part(std::min<uint64_t>(part_bytes, size_), '\0');
  for (uint64_t at = 0; at < size_;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(part.size(), size_ - at));
    ssize_t n = ::pread(fd_, part.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return err(fmt::format("Cannot read {}: {}", dir_.string(), reason(n < 0 ? errno : EIO)));
    if (Status s = take(std::string_view(part.data(), static_cast<size_t>(n))); !s) return s;
    at += static_cast<uint64_t>(n);
  }
  return {};
}

Status PendingFile::move_to(const fs::path& dir) {
  if (spoilt_) return err(fmt::format("Cannot write {}: {}", dir.string(), kSpoilt));
  // Creating first reserves a free temporary name in `dir`; the rename below replaces that empty
  // file in one step.
  auto moved = create(dir);  // the temporary name it takes there
  if (!moved) return std::move(moved).take_error();
  if (::rename(temp_.c_str(), moved->temp_.c_str()) == 0) {
    ::close(std::exchange(moved->fd_, std::exchange(fd_, -1)));
    moved->size_ = size_;
    // With temp_ cleared and fd_ -1, the assignment below discards nothing of the moved file.
    temp_.clear();
    *this = std::move(*moved);
    return {};
  }
  // EXDEV means `dir` lies on another file system, so the bytes are copied instead.
  if (errno != EXDEV) return err(fmt::format("Cannot write {}: {}", dir.string(), reason(errno)));
  for (off_t at = 0; static_cast<uint64_t>(at) < size_;) {
    // copy_file_range advances `at`, and the target's own offset ends at size_, so appends
    // continue at the end; on failure `moved` removes the partial copy and this file stays.
    ssize_t n = ::copy_file_range(fd_, &at, moved->fd_, nullptr, size_ - at, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return err(fmt::format("Cannot write {}: {}", dir.string(), reason(n < 0 ? errno : EIO)));
  }
  moved->size_ = size_;
  *this = std::move(*moved);
  return {};
}

void PendingFile::close_for_now() {
  // After a failed close the bytes on disk cannot be trusted, so the file is spoilt.
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) spoilt_ = true;
}

Status PendingFile::reopen() {
  if (fd_ >= 0) return {};
  const int fd = ::open(temp_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return err(fmt::format("Cannot write {}: {}", dir_.string(), reason(errno)));
  // Positions at the recorded end, so the next append continues where the file stopped.
  if (::lseek(fd, static_cast<off_t>(size_), SEEK_SET) < 0) {
    const int failure = errno;
    ::close(fd);
    return err(fmt::format("Cannot write {}: {}", dir_.string(), reason(failure)));
  }
  fd_ = fd;
  return {};
}

std::optional<fs::path> PendingFile::keep_earlier(std::string_view base,
                                                  std::string_view ext) const {
  for (int n = 1; n <= kMaxSuffix; ++n) {
    fs::path candidate = dir_ / candidate_name(base, ext, n);
    struct stat st {};
    // lstat counts a link as taken; the search ends at the first free name, where commit would
    // also stop.
    if (::lstat(candidate.c_str(), &st) != 0) return std::nullopt;  // the first free name
    // The byte test comes first, so a name is claimed only for a matching file; a second identical
    // message of this run moves on to the next name.
    if (earlier_copy(candidate, fd_, size_) && kept_files().keep(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<fs::path> PendingFile::commit(std::string_view base, std::string_view ext,
                                     bool keep_earlier_copy) {
  // The bare first name, shown in every error of this call.
  fs::path shown = dir_ / candidate_name(base, ext, 1);
  if (spoilt_) return err(fmt::format("Cannot write {}: {}", shown.string(), kSpoilt));
  if (keep_earlier_copy) {
    if (auto earlier = keep_earlier(base, ext)) {
      // The temporary file is dropped and the earlier file left as it is.
      discard();
      return *earlier;
    }
  }
  // The bytes are flushed to disk before the file gets its final name.
  if (::fsync(fd_) != 0 || ::close(std::exchange(fd_, -1)) != 0)
    return err(fmt::format("Cannot write {}: {}", shown.string(), reason(errno)));
  const std::string first = shown.string();
  // Starts at the suffix remembered for this name, so after "Hi (3).eml" the search begins at 4,
  // even if a lower name has been freed since.
  for (int n = next_suffixes().first_to_try(first); n <= kMaxSuffix; ++n) {
    fs::path target = dir_ / candidate_name(base, ext, n);
    int failure = move_no_replace(temp_, target);
    if (failure == 0) {
      // The temporary name is gone after the move, so the destructor has nothing to remove.
      temp_.clear();
      next_suffixes().took(first, n);
      return target;
    }
    // Any failure but a taken name stops the search; the destructor then removes the temporary
    // file.
    if (failure != EEXIST)
      return err(fmt::format("Cannot write {}: {}", target.string(), reason(failure)));
  }
  return err(fmt::format("No free file name for {}", shown.string()));
}

Result<fs::path> write_new_file(const fs::path& dir, std::string_view base, std::string_view ext,
                                const FileBody& body, bool keep_earlier_copy) {
  auto file = PendingFile::create(dir);
  if (!file) return std::move(file).take_error();
  // When body fails, the pending file is destroyed here and its temporary file removed.
  if (auto s = body(*file); !s) return std::move(s).take_error();
  return file->commit(base, ext, keep_earlier_copy);
}

Result<fs::path> write_new_file(const fs::path& dir, std::string_view base, std::string_view ext,
                                std::string_view bytes, bool keep_earlier_copy) {
  return write_new_file(
      dir, base, ext, [bytes](PendingFile& file) { return file.append(bytes); }, keep_earlier_copy);
}

}  // namespace qo::converter
