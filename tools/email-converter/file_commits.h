// Files completed in the background: a few threads flush written files to disk and give them their
// final names (PendingFile::commit), so the next message is written while earlier ones are
// flushed. A file never has its final name before its own flush succeeded.
//
// Files of the same name in the same folder are committed in the order they were handed over (so
// "name.eml", "name (2).eml", ... follow that order); others in any order. At most a bounded
// number of files wait at once: handing over one more waits for room.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output_files.h"

namespace qo::converter {

class FileCommits {
 public:
  // Told the outcome of one commit, on a committing thread.
  using Done = std::function<void(Result<fs::path>)>;

  explicit FileCommits(size_t threads = 8, size_t max_waiting = 128);
  // Commits every file handed over, then ends the threads.
  ~FileCommits();
  FileCommits(const FileCommits&) = delete;
  FileCommits& operator=(const FileCommits&) = delete;

  // Hands `file` over to be committed as `base` + `ext` (keeping an earlier identical file with
  // `keep_earlier_copy`, see PendingFile::commit); `done` gets the outcome.
  void commit(PendingFile file, std::string base, std::string ext, Done done,
              bool keep_earlier_copy = false);
  // Waits until every file handed over so far is committed and its `done` has returned.
  void drain();

 private:
  struct Job {
    PendingFile file;
    std::string base;
    std::string ext;
    Done done;
    bool keep_earlier_copy;
  };
  void work(size_t lane);

  // The jobs one thread has yet to take, and its wake-up: a file handed over wakes only the
  // thread of its lane.
  struct Lane {
    std::deque<Job> jobs;
    std::condition_variable has_work;
  };

  std::mutex mu_;
  std::condition_variable finished_one_;  // a `done` returned: room, or an end of draining
  std::vector<Lane> lanes_;
  std::vector<std::thread> threads_;
  size_t max_waiting_;
  size_t unfinished_ = 0;  // handed over, `done` not yet returned
  bool ending_ = false;
};

}  // namespace qo::converter
