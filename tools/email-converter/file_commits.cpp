/*
 * Commits files on worker threads, one thread per lane. commit hashes a file's folder, base name
 * and extension to choose a lane, so jobs for the same name run in call order on one thread. All
 * lanes share one mutex. unfinished_ counts queued and running jobs: commit blocks while it is at
 * max_waiting_, and drain waits for it to reach zero. The destructor drains before telling the
 * workers to end.
 */
#include "file_commits.h"

#include <algorithm>

namespace qo::converter {

// Zero threads or a zero limit count as one, so there is always a worker and commit can always
// make progress.
FileCommits::FileCommits(size_t threads, size_t max_waiting)
    : lanes_(std::max<size_t>(threads, 1)), max_waiting_(std::max<size_t>(max_waiting, 1)) {
  for (size_t i = 0; i < lanes_.size(); ++i) threads_.emplace_back([this, i] { work(i); });
}

FileCommits::~FileCommits() {
  drain();
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  for (Lane& lane : lanes_) lane.has_work.notify_one();
  for (auto& t : threads_) t.join();
}

void FileCommits::commit(PendingFile file, std::string base, std::string ext, Done done,
                         bool keep_earlier_copy) {
  // One lane per folder and name, so files that compete for the same names keep their order.
  const size_t lane =
      std::hash<std::string>{}(file.dir().native() + '/' + base + ext) % lanes_.size();
  std::unique_lock lock(mu_);
  finished_one_.wait(lock, [&] { return unfinished_ < max_waiting_; });
  ++unfinished_;
  lanes_[lane].jobs.push_back(
      {std::move(file), std::move(base), std::move(ext), std::move(done), keep_earlier_copy});
  lanes_[lane].has_work.notify_one();
}

void FileCommits::drain() {
  std::unique_lock lock(mu_);
  finished_one_.wait(lock, [&] { return unfinished_ == 0; });
}

void FileCommits::work(size_t lane) {
  Lane& mine = lanes_[lane];
  std::unique_lock lock(mu_);
  for (;;) {
    mine.has_work.wait(lock, [&] { return ending_ || !mine.jobs.empty(); });
    // The queue can be empty here only when ending_ is set, so a worker leaves only once its queue
    // is empty.
    if (mine.jobs.empty()) return;
    {
      Job job = std::move(mine.jobs.front());
      mine.jobs.pop_front();
      lock.unlock();
      job.done(job.file.commit(job.base, job.ext, job.keep_earlier_copy));
    }  // the job's file is gone before the commit counts as finished
    lock.lock();
    --unfinished_;
    finished_one_.notify_all();
  }
}

}  // namespace qo::converter
