/*
 * Spawns a program with its three standard streams piped and turns its output into a bounded queue
 * of events: one per stdout or stderr line, Error on a read failure, Terminated with the exit code
 * or signal, and a final End. Two reader threads and a reaper thread fill the queue through one
 * Shared state under a single mutex, and the ChildOutput from take_output() consumes it. Posting
 * blocks while the queue is full until the consumer reads or goes away. finish() closes stdin,
 * gives the child a grace period to end, kills it otherwise, and joins the three threads.
 */
#include "export/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "imap_service/imap_stream.h"

extern char** environ;

namespace qo {

struct ChildOutput::Shared {
  std::mutex mu;
  std::condition_variable readable;       // an event was queued
  std::condition_variable writable;       // the queue has room, or nobody reads any more
  std::condition_variable streams_ended;  // a stream ended, or the child was reaped
  std::deque<ChildEvent> queue;
  // Set by ~ChildOutput; from then on posters drop events instead of waiting for room.
  bool consumer_gone = false;
  // Readers of stdout and stderr still running; End waits until this reaches zero.
  int open_streams = 2;
  bool terminated_posted = false;
  bool end_posted = false;
  // Written by start_process before any thread that reads it is started.
  pid_t pid = -1;
  // Set under mu once waitpid has run (or waitid failed), so kill() never signals a pid that may
  // have been reused.
  bool reaped = false;

  // Queues one event, waiting for room; dropped when nobody reads any more.
  void post(ChildEvent event) {
    std::unique_lock lock(mu);
    // A slow consumer thus holds back the readers, the pipes fill, and the child itself waits.
    writable.wait(lock, [&] { return consumer_gone || queue.size() < kMaxQueuedChildEvents; });
    if (consumer_gone) return;
    queue.push_back(std::move(event));
    readable.notify_one();
  }

  // End follows the last line of both streams and the termination.
  void post_end_when_due() {
    {
      std::lock_guard lock(mu);
      // end_posted is claimed under the lock because the reaper and the last reader can both get
      // here; End is posted once.
      if (end_posted || open_streams > 0 || !terminated_posted) return;
      end_posted = true;
    }
    post(ChildEvent{ChildEvent::Kind::End, {}, std::nullopt, std::nullopt});
  }

  void stream_ended() {
    {
      std::lock_guard lock(mu);
      --open_streams;
    }
    // Wakes the reaper, which waits for both streams before posting Terminated.
    streams_ended.notify_all();
    post_end_when_due();
  }
};

namespace {

using Shared = ChildOutput::Shared;

// The size asked for the pipe to the child's standard input (1 MiB, Linux's default limit).
constexpr int kInputPipeBytes = 1 << 20;

std::string system_text(int code) { return std::strerror(code); }

// Splits what a stream delivers into bounded lines.
class LineSplitter {
 public:
  explicit LineSplitter(ChildEvent::Kind kind) : kind_(kind) {}

  void feed(const char* data, size_t size, Shared& shared) {
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == '\n') {
        flush(shared);
        continue;
      }
      // Bytes past kMaxChildLineBytes are dropped up to the next LF: a line of the limit plus ten
      // bytes arrives cut to the limit.
      if (line_.size() < kMaxChildLineBytes) line_.push_back(data[i]);
    }
  }

  // A last line without LF counts too.
  void finish(Shared& shared) {
    if (!line_.empty()) flush(shared);
  }

 private:
  void flush(Shared& shared) {
    // A CRLF ending yields the line without its CR.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    shared.post(ChildEvent{kind_, std::move(line_), std::nullopt, std::nullopt});
    // A moved-from string is only valid, not necessarily empty; clearing makes it ready for the
    // next line.
    line_.clear();
  }

  ChildEvent::Kind kind_;
  std::string line_;
};

void read_stream(std::shared_ptr<Shared> shared, int fd, ChildEvent::Kind kind) {
  LineSplitter lines(kind);
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error posts one Error event and ends the stream; the partial line is still delivered
    // by finish().
    if (n < 0) {
      shared->post(ChildEvent{ChildEvent::Kind::Error, system_text(errno), {}, {}});
      break;
    }
    if (n == 0) break;
    lines.feed(buffer.data(), static_cast<size_t>(n), *shared);
  }
  lines.finish(*shared);
  ::close(fd);
  shared->stream_ended();
}

ChildEvent termination_of(int status) {
  ChildEvent event{ChildEvent::Kind::Terminated, {}, std::nullopt, std::nullopt};
  // exit_code is set only on a normal exit and signal only when a signal ended the child;
  // otherwise both stay empty.
  if (WIFEXITED(status)) event.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) event.signal = WTERMSIG(status);
  return event;
}

// Waits for the child's end without reaping it first, so kill() never reaches a reused pid.
void reap(std::shared_ptr<Shared> shared) {
  siginfo_t info{};
  int rc;
  // WNOWAIT leaves the child a zombie, so its pid stays taken until the waitpid below, which runs
  // under mu together with kill()'s check of reaped.
  while ((rc = ::waitid(P_PID, static_cast<id_t>(shared->pid), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  int status = 0;
  bool have_status = false;
  {
    std::lock_guard lock(shared->mu);
    // When waitid failed there is no status and Terminated is posted with neither code nor signal.
    if (rc == 0) {
      while (::waitpid(shared->pid, &status, 0) < 0 && errno == EINTR) {
      }
      have_status = true;
    }
    // Set even without a status, so finish() stops waiting either way.
    shared->reaped = true;
  }
  shared->streams_ended.notify_all();
  {
    // Lines the child wrote before it ended come before its end.
    std::unique_lock lock(shared->mu);
    // After two seconds Terminated is posted anyway; later lines then follow it, and End still
    // waits for both streams.
    shared->streams_ended.wait_for(lock, std::chrono::seconds(2),
                                   [&] { return shared->open_streams == 0; });
  }
  shared->post(have_status ? termination_of(status)
                           : ChildEvent{ChildEvent::Kind::Terminated, {}, {}, {}});
  {
    std::lock_guard lock(shared->mu);
    // Set only after the post, so End can never be queued ahead of Terminated.
    shared->terminated_posted = true;
  }
  shared->post_end_when_due();
}

// A pipe whose two ends lie above the standard descriptors (so dup2 onto 0-2 always copies).
bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    // When a standard descriptor is closed in this process, pipe2 can hand back 0, 1 or 2; such an
    // end is moved to the lowest free descriptor of 3 or more.
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    ::close(fds[i]);
    fds[i] = moved;
  }
  // On failure the end that survived is closed, so the caller gets both ends or neither.
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
  return false;
}

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// Returns posix_spawn's error code, 0 on success; the child gets `in`, `out` and `errfd` as 0, 1
// and 2 and every other descriptor from 3 up is closed.
int start_process(const std::filesystem::path& program, int in, int out, int errfd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  ::posix_spawn_file_actions_adddup2(&actions, errfd, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // This process ignores SIGPIPE; the child starts with default dispositions and no blocked signal.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string path = program.string();
  // The program path is the only argument, and the child inherits this process's environment.
  char* argv[] = {path.data(), nullptr};
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

ChildOutput::ChildOutput(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Discarding the queue and waking posters lets the readers and the reaper finish even when nobody
// reads on to End.
ChildOutput::~ChildOutput() {
  std::lock_guard lock(shared_->mu);
  shared_->consumer_gone = true;
  shared_->queue.clear();
  shared_->writable.notify_all();
}

ChildEvent ChildOutput::next() {
  std::unique_lock lock(shared_->mu);
  shared_->readable.wait(lock, [&] { return !shared_->queue.empty(); });
  ChildEvent event = shared_->queue.front();
  // Because End stays queued, every later next() returns End at once instead of blocking.
  if (event.kind != ChildEvent::Kind::End) shared_->queue.pop_front();  // End stays: read again
  shared_->writable.notify_one();
  return event;
}

// Returns nullopt when the deadline passes with the queue still empty; with one consumer, the
// queue cannot empty between this wait and next().
std::optional<ChildEvent> ChildOutput::next_until(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(shared_->mu);
    if (!shared_->readable.wait_until(lock, deadline, [&] { return !shared_->queue.empty(); }))
      return std::nullopt;
  }
  return next();
}

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program) {
  ignore_sigpipe();
  int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1};
  // errno comes from the failing pipe call; any pipe already made is closed, and the -1
  // placeholders are skipped.
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(errp)) {
    int code = errno;
    close_all({in[0], in[1], out[0], out[1], errp[0], errp[1]});
    return err(program.string() + ": " + system_text(code));
  }
  auto shared = std::make_shared<Shared>();
  int rc = start_process(program, in[0], out[1], errp[1], shared->pid);
  // The child's ends are closed here on success as well, so the readers see end of file once the
  // child's copies close.
  close_all({in[0], out[1], errp[1]});
  if (rc != 0) {
    close_all({in[1], out[0], errp[0]});
    return err(program.string() + ": " + system_text(rc));
  }
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  // Room for several messages in the pipe, so neither side waits for the other at every message
  // (kernel memory; a smaller pipe where the system's limit is lower).
  ::fcntl(in[1], F_SETPIPE_SZ, kInputPipeBytes);
  // The readers and the reaper share the queue with the stream; the process object owns them.
  ChildProcess child;
  child.threads_.emplace_back(read_stream, shared, out[0], ChildEvent::Kind::StdoutLine);
  child.threads_.emplace_back(read_stream, shared, errp[0], ChildEvent::Kind::StderrLine);
  child.threads_.emplace_back(reap, shared);
  child.stdin_fd_ = in[1];
  child.shared_ = std::move(shared);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      shared_(std::move(other.shared_)),
      output_taken_(other.output_taken_),
      threads_(std::move(other.threads_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The previous child is finished first because assigning over joinable std::thread objects
    // would call std::terminate.
    finish();
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    shared_ = std::move(other.shared_);
    output_taken_ = other.output_taken_;
    threads_ = std::move(other.threads_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { finish(); }

void ChildProcess::finish() {
  // Closing stdin first gives the child end of file, so it can end by itself within the grace
  // period.
  close_stdin();
  // A moved-from or already finished object has no threads left to wait for.
  if (threads_.empty()) return;
  {
    std::unique_lock lock(shared_->mu);
    // On timeout the child is killed with mu held, so the reaper cannot reap it between the check
    // and the signal.
    if (!shared_->streams_ended.wait_for(lock, kChildEndGrace, [&] { return shared_->reaped; }))
      ::kill(shared_->pid, SIGKILL);
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

Status ChildProcess::write_all(std::string_view bytes, const std::function<bool()>& give_up) {
  if (stdin_fd_ < 0) return err(system_text(EBADF));
  size_t done = 0;
  while (done < bytes.size()) {
    // Writes at most 1 MiB per call.
    size_t chunk = std::min<size_t>(bytes.size() - done, 1 << 20);
    ssize_t n = ::write(stdin_fd_, bytes.data() + done, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only EAGAIN, a full pipe, falls through to the poll below; any other error, such as EPIPE
    // once the child has closed its input, fails the write.
    if (n < 0 && errno != EAGAIN) return err(system_text(errno));
    pollfd p{stdin_fd_, POLLOUT, 0};
    // give_up is asked only after 250 ms without room; when it is empty or returns false, the loop
    // retries, so without it a full pipe is waited on indefinitely.
    if (::poll(&p, 1, 250) == 0 && give_up && give_up())
      return err("the converter stopped reading its input");
  }
  return {};
}

void ChildProcess::kill() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  // Does nothing once the child was reaped or on a moved-from object.
  if (!shared_->reaped) ::kill(shared_->pid, SIGKILL);
}

std::unique_ptr<ChildOutput> ChildProcess::take_output() {
  // Only the first call returns the stream; later calls, and calls on a moved-from object, return
  // null.
  if (output_taken_ || !shared_) return nullptr;
  output_taken_ = true;
  return std::make_unique<ChildOutput>(shared_);
}

}  // namespace qo
