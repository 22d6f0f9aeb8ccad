#include "thunderbird_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>

#include "gathered_files.h"
#include "mbox_format.h"

namespace qo::converter {
namespace {

constexpr int kMaxTopNames = 9999;

// The process id of a "lock" link's target "ADDRESS:+PID"; none when it has no such form.
std::optional<pid_t> lock_link_pid(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  std::string text = target.string();
  size_t mark = text.rfind(":+");
  if (mark == std::string::npos) return std::nullopt;
  char* end = nullptr;
  long pid = std::strtol(text.c_str() + mark + 2, &end, 10);
  if (*end != '\0' || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool parent_lock_held(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  bool held = ::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// The profile folder and the Local Folders folder of an output path.
std::pair<fs::path, fs::path> profile_and_local(const std::string& output_path) {
  fs::path p = fs::path(output_path).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  if (p.filename() == "Local Folders" && p.parent_path().filename() == "Mail")
    return {p.parent_path().parent_path(), p};
  return {p, p / "Mail" / "Local Folders"};
}

class ThunderbirdWriter : public FormatWriter {
 public:
  ThunderbirdWriter(WriterSettings settings, std::string top)
      : settings_(std::move(settings)),
        top_(std::move(top)),
        files_({.ext = ""}, settings_.ledger) {}
  ~ThunderbirdWriter() override { drop_unused_top(); }

  Status write(const std::string& folder, const MessageFacts& message) override {
    auto place = placement(folder);
    if (!place) return std::move(place).take_error();
    return files_.add(folder, *place, mboxrd_entry(message, std::time(nullptr)));
  }

  // A large message comes as a file and is quoted into its entry a part at a time.
  std::optional<fs::path> file_folder() const override { return settings_.root.path(); }

  Status write_file(const std::string& folder, const MessageFacts& head,
                    PendingFile file) override {
    auto place = placement(folder);
    if (!place) return std::move(place).take_error();
    auto entry = mboxrd_file_entry(head, file, std::time(nullptr));
    if (!entry) return std::move(entry).take_error();
    return files_.add(folder, *place, entry->size, entry->write);
  }

  Status finish() override {
    Status s = files_.finish();
    Status parents = write_missing_parents();
    return s ? parents : s;
  }

 private:
  // A run that was given no message (its .sbd never made), finished or not, leaves the profile as
  // it found it: the empty top mailbox made for it would show as one more empty folder after every
  // run that found nothing new or failed before its first message.
  void drop_unused_top() {
    std::error_code ec;
    if (fs::exists(settings_.root.path() / (top_ + ".sbd"), ec) || ec) return;
    const fs::path top = settings_.root.path() / top_;
    if (fs::file_size(top, ec) == 0 && !ec) fs::remove(top, ec);
  }

  // The mailbox file of `folder`: its folder made (every level an ".sbd") and its name.
  Result<Placement> placement(const std::string& folder) {
    std::vector<std::string> parts = folder_parts(folder);
    std::vector<std::string> levels{top_ + ".sbd"};
    for (size_t i = 0; i + 1 < parts.size(); ++i) levels.push_back(parts[i] + ".sbd");
    auto dir = settings_.root.folder(levels);
    if (!dir) return std::move(dir).take_error();
    record_parents(levels);
    return Placement{std::move(*dir), parts.back()};
  }

  // Every ".sbd" level below the top one needs a mailbox file of the same name beside it.
  void record_parents(const std::vector<std::string>& levels) {
    fs::path dir = settings_.root.path() / levels[0];
    for (size_t i = 1; i < levels.size(); ++i) {
      parents_.insert(dir / levels[i]);
      dir /= levels[i];
    }
  }

  Status write_missing_parents() {
    for (const fs::path& sbd : parents_) {
      std::string name = sbd.filename().string();
      name.resize(name.size() - 4);  // without ".sbd"
      std::error_code ec;
      if (fs::exists(sbd.parent_path() / name, ec)) continue;
      auto made = write_new_file(sbd.parent_path(), name, "", "");
      if (!made) return std::move(made).take_error();
    }
    return {};
  }

  WriterSettings settings_;
  std::string top_;
  GatheredFiles files_;
  std::set<fs::path> parents_;
};

// Creates the empty top mailbox file at a free name whose ".sbd" is free too; returns the name.
Result<std::string> make_top(const OutputRoot& root, const std::string& folder_name) {
  for (int n = 1; n <= kMaxTopNames; ++n) {
    std::string name = n == 1 ? folder_name : fmt::format("{} ({})", folder_name, n);
    std::error_code ec;
    if (fs::exists(root.path() / name, ec) || fs::exists(root.path() / (name + ".sbd"), ec))
      continue;
    auto file = write_new_file(root.path(), name, "", "");
    if (!file) return std::move(file).take_error();
    if (file->filename() == name) return name;
    fs::remove(*file, ec);  // taken meanwhile
  }
  return err(fmt::format("No free file name for {}", (root.path() / folder_name).string()));
}

}  // namespace

bool profile_in_use(const fs::path& profile) {
  if (auto pid = lock_link_pid(profile / "lock"); pid && process_alive(*pid)) return true;
  return parent_lock_held(profile / ".parentlock");
}

Result<std::unique_ptr<FormatWriter>> make_thunderbird_writer(const std::string& output_path,
                                                              const std::string& folder_name,
                                                              WarningSink warn,
                                                              MessageLedger* ledger) {
  if (output_path.empty()) return err("Output path is empty");
  auto [profile, local] = profile_and_local(output_path);
  if (profile_in_use(profile))
    return err(fmt::format(
        "Thunderbird is running with the profile {}; close Thunderbird and export again",
        profile.string()));
  auto root = OutputRoot::open(local.string());
  if (!root) return std::move(root).take_error();
  auto top = make_top(*root, folder_name);
  if (!top) return std::move(top).take_error();
  WriterSettings settings{.root = std::move(*root), .warn = std::move(warn), .ledger = ledger};
  return std::unique_ptr<FormatWriter>(
      std::make_unique<ThunderbirdWriter>(std::move(settings), std::move(*top)));
}

}  // namespace qo::converter
