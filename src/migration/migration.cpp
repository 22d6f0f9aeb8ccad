#include "migration/migration.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>

#include "core/log.h"
#include "imap_service/connect.h"
#include "imap_service/imap_client.h"
#include "records/mutf7.h"
#include "records/rfc3339.h"
#include "source_reading/duplicate_key.h"
#include "source_reading/message_filters.h"
#include "source_reading/source_reader.h"
#include "source_reading/sync_history.h"

namespace qo {
namespace {

constexpr std::string_view kLogTarget = "quorvane_ostrevan::migration";

// The filters' header pass: one message a command, 64 commands in flight; message bodies fetched
// ahead of the one being appended, as many as the client's window holds (fewer leave a far server
// idle between small messages). Their responses wait in the socket buffers, not in memory of ours.
constexpr FetchPass kHeaderPass{"(BODY.PEEK[HEADER] BODYSTRUCTURE)", 1, 64};
constexpr size_t kFetchAhead = 64;
// The bounds of one batch of messages appended together.
constexpr size_t kBatchMessages = 50;
constexpr size_t kBatchBytes = size_t{32} << 20;
// A batch whose messages take no more than this is kept in memory while its answer is on the way,
// so the next folder is opened and fetched meanwhile; a refused one is sent again from that copy.
constexpr size_t kHeldBytes = size_t{16} << 20;
// Batches in flight on the target, the one about to start included: a batch's answer is on the
// way while the next message is fetched (or the next folder opened), and taken back before the
// next batch's first message goes out (see Sent).
constexpr size_t kBatchesInFlight = 1;
// Bodies a server sends before their turn (one that runs fetch commands side by side) are held up
// to this much; beyond it they are fetched again in their turn.
constexpr size_t kEarlyBytes = size_t{32} << 20;

// A surveyed folder as the copy goes through it.
struct WorkEntry : SourceFolder {
  explicit WorkEntry(SourceFolder&& f) : SourceFolder(std::move(f)) {}
  std::string target_folder;  // named once the target's delimiter is known
  // Messages reported (and so in the target) in folder order, and how many of them the history
  // says; an answer may come while the next folder is under way.
  mutable size_t reported_through = 0, recorded_through = 0;
  bool marked = false;                 // written in doubt before the run's first message
  mutable bool history_moved = false;  // a message went out, or the history followed the copy
};

// What a stop cuts: the source connection always; the target's only while a MULTIAPPEND batch is
// being sent, which the server then drops whole. A command sent whole is never cut off from its
// answer: the run waits for it (within the connection's inactivity limit) and reports what the
// target stored.
class StopCut {
 public:
  StopCut(std::shared_ptr<ImapInterrupter> source, std::shared_ptr<ImapInterrupter> target)
      : source_(std::move(source)), target_(std::move(target)) {}

  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    source_->interrupt();
    if (batch_open_) cut_target();
  }
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Before a batch's first message goes out.
  void open_batch() {
    std::lock_guard lock(mu_);
    batch_open_ = true;
    if (stopped_) cut_target();
  }
  // Before the line that ends the batch; false when the batch was cut.
  bool close_batch() {
    std::lock_guard lock(mu_);
    batch_open_ = false;
    return !target_cut_;
  }

 private:
  void cut_target() {
    target_->interrupt();
    target_cut_ = true;
  }

  mutable std::mutex mu_;
  bool stopped_ = false;
  bool batch_open_ = false;
  bool target_cut_ = false;
  std::shared_ptr<ImapInterrupter> source_, target_;
};

class Migration {
 public:
  Migration(const std::vector<std::string>& folders, const FilterSettings& filters,
            const AccountConfig& source, const AccountConfig& target,
            const std::string& target_label, std::shared_ptr<ControlByte> control,
            const MigrationProgressFn& progress,
            const std::optional<std::filesystem::path>& history_dir,
            const ImapConnectOptions& connect_options)
      : folders_(folders),
        filters_(filters),
        source_(source),
        target_(target),
        label_(target_label),
        control_(std::move(control)),
        progress_(progress),
        history_dir_(history_dir),
        connect_options_(connect_options),
        label_on_wire_(mutf7::encode(target_label)),
        history_(history_dir, migration_history_key(filters, target, target_label)) {}

  Status run() {
    Status st = run_passes();
    // A batch sent whole is answered and reported, whatever ended the run.
    if (Status answered = settle(); st) st = answered;
    write_due_history();
    unmark_unbegun();
    history_.write();
    // A stop that cut a command short ends the run like any stop: with success.
    if (!st && stop_cut_ && stop_cut_->stopped()) return {};
    return st;
  }

 private:
  Status run_passes() {
    if (label_.empty() && !filters_.maintain_folder_tree)
      return err("A target folder name is required when the folder tree is not kept");
    if (Status st = reader_.connect(connect_options_); !st) return st;
    src_ = &reader_.client();

    if (Status st = reader_.survey(folders_, survey_plan()); !st) return st;
    for (SourceFolder& folder : reader_.folders()) work_.emplace_back(std::move(folder));
    total_ = reader_.total();
    if (total_ == 0) return {};

    auto dst = connect_and_login(target_, connect_options_);
    if (!dst) return std::move(dst).take_error();
    dst_ = std::move(dst).value();
    if (Status st = create_target_folder(label_on_wire_); !st) return st;
    if (Status st = read_target_delimiter(); !st) return st;
    if (Status st = dst_->ensure_capabilities(); !st) return st;
    multiappend_ = dst_->has_capability("MULTIAPPEND");
    literal_plus_ = dst_->has_capability("LITERAL+");
    interrupt_on_stop();

    if (Status st = create_target_folders(); !st) return st;
    mark_in_doubt();
    for (WorkEntry& entry : work_) {
      if (entry.size() == 0) continue;
      Status st = entry.is_virtual ? copy_virtual(entry, entry.target_folder)
                                   : copy_mail(entry, entry.target_folder);
      if (!st) return st;
      if (stopped_) return {};
    }

    if (Status st = settle(); !st) return st;
    if (Status st = src_->logout(); !st) return st;
    if (Status st = dst_->logout(); !st) return st;
    log_info(kLogTarget,
             fmt::format("Migration completed. Processed {} out of {} total messages from {} "
                         "folders.",
                         current_, total_, reader_.named_folders()));
    return {};
  }

  // From here on a stop also breaks off a command blocked on the source, and a MULTIAPPEND batch
  // still being sent (StopCut); the command fails and run() answers success. Until then a stop is
  // seen at the first message.
  void interrupt_on_stop() {
    // A stop that came before this is seen at the first message, after the first target folder
    // was made.
    if (control_->get() == Control::Stopped) return;
    stop_cut_ = std::make_shared<StopCut>(src_->interrupter(), dst_->interrupter());
    stop_hook_ = control_->on_stop([cut = stop_cut_] { cut->stop(); });
  }

  bool stop_seen() const { return stopped_ || (stop_cut_ && stop_cut_->stopped()); }

  // CREATE on the target connection. A refusal (the folder exists, say) is no failure: the first
  // APPEND into it tells. A lost connection is.
  Status create_target_folder(const std::string& name) {
    Status st = dst_->create(name);
    if (st || dst_->is_open()) return {};
    return st;
  }

  // Names the target folder of every entry with something to copy and sends a CREATE for each,
  // pipelined, before the first message. A stop that came while the folders were surveyed is
  // seen at the first message: then only the first folder is made.
  Status create_target_folders() {
    size_t next = 0;
    bool created_one = false;
    ImapPipeline run;
    run.send_next = [&]() -> Result<std::optional<ImapTicket>> {
      while (next < work_.size()) {
        WorkEntry& entry = work_[next++];
        if (entry.size() == 0) continue;
        entry.target_folder = target_folder_name(
            label_on_wire_, entry.folder, filters_.maintain_folder_tree,
            entry.is_virtual ? std::nullopt : entry.delimiter, target_delimiter_);
        if (created_one && control_->get() == Control::Stopped) continue;
        auto ticket = dst_->send_create(entry.target_folder);
        if (!ticket && !dst_->is_open()) return std::move(ticket).take_error();
        if (!ticket) continue;
        created_one = true;
        return std::optional(*ticket);
      }
      return std::optional<ImapTicket>();
    };
    // A refused CREATE is no failure (see create_target_folder); a lost connection is.
    run.take = [&](Status answer) -> Result<bool> {
      if (!answer && !dst_->is_open()) return std::move(answer).take_error();
      return true;
    };
    return dst_->run_pipeline(run);
  }

  static Result<ImapClient> connect_and_login(const AccountConfig& account,
                                              const ImapConnectOptions& options) {
    auto client = connect_imap(account, options);
    if (!client) return std::move(client).take_error();
    return imap_login(std::move(client).value(), account);
  }

  // Target folders are named with the target's own delimiter, and only then matter.
  Status read_target_delimiter() {
    if (!filters_.maintain_folder_tree) return {};
    auto delimiter = root_delimiter(*dst_);
    if (!delimiter) return std::move(delimiter).take_error();
    target_delimiter_ = delimiter->value_or("/");
    return {};
  }

  // The survey of a migration: STATUS counts, the delimiters when the tree is kept, the history
  // under the run's key in a delta run, and the virtual folders the source offers that are named.
  SurveyPlan survey_plan() const {
    SurveyPlan plan;
    plan.run_name = "migration";
    plan.delimiters = filters_.maintain_folder_tree;
    if (filters_.delta_migration && history_dir_)
      plan.history = [this](const std::string& folder) { return history_.entry(folder); };
    plan.virtual_folders = [this](const std::vector<std::string>&) {
      std::vector<std::string> ids;
      for (const std::string& id : virtual_folder_candidates(source_.server))
        if (std::find(folders_.begin(), folders_.end(), id) != folders_.end()) ids.push_back(id);
      return ids;
    };
    return plan;
  }

  // Control check; false when the run is to end (stopped). A paused run has its history written
  // before it waits.
  bool may_go() {
    if (control_->get() != Control::Running) {
      write_due_history();
      history_.write();
    }
    if (reader_.may_go()) return true;
    stopped_ = true;
    return false;
  }

  // A message left out by a filter leaves the total; the pages learn the new total at once.
  void skip_one(const std::string& folder) {
    if (total_ > 0) --total_;
    if (progress_) progress_(current_, total_, folder);
  }

  // What the filters decided for one message of a folder.
  enum class Fate : uint8_t { Copy, Skip, Gone };

  // The filters' verdict on every message of `entry`, in its order, from one pipelined pass over
  // the headers and structures. Without filters: all Copy.
  // After a run that ended while appending into this folder, the first messages that the target
  // already holds (by Message-ID) are passed over as skipped: they are what that run stored. The
  // messages the filters leave out among them were never stored, so they do not end that stretch.
  Result<std::vector<Fate>> inspect(const WorkEntry& entry) {
    std::vector<Fate> fates(entry.uids.size(), Fate::Copy);
    if (!message_filter_.inspects() && !entry.in_doubt) return fates;
    bool stored_earlier = entry.in_doubt;
    auto decide = [&](size_t i, const InspectedMessage& m) {
      if (!m.found()) {
        fates[i] = Fate::Gone;  // the server has no such message any more
      } else if (stored_earlier && message_filter_.in_target(m)) {
        fates[i] = Fate::Skip;
      } else if (message_filter_.leaves_out(m, entry.folder, entry.uids[i])) {
        fates[i] = Fate::Skip;
      } else {
        stored_earlier = false;
      }
    };
    if (Status st = reader_.inspect_headers(entry.uids, kHeaderPass, decide); !st)
      return std::move(st).take_error();
    return fates;
  }

  // The messages on their way into one target folder: the batch being sent (one MULTIAPPEND
  // command, or pipelined single APPENDs when the target has no MULTIAPPEND) and the progress
  // events held until it is committed.
  struct Batch {
    bool open = false;
    size_t messages = 0, bytes = 0;
    std::vector<ImapTicket> singles;              // without MULTIAPPEND: one APPEND per message
    std::vector<std::pair<size_t, Fate>> events;  // (index, Copy or Skip) in folder order
    std::vector<std::string> held;                // copies of the messages, within kHeldBytes
    bool holding = true;                          // `held` has every message of the batch
  };

  // A MULTIAPPEND batch sent whole whose answer is on the way, deferred on the target's client.
  // The next batch starts only once it was answered and reported (and a refused one sent again,
  // message by message, from its copies), so the target stores and the pages see everything in
  // order, and a stop never has to cut the target's connection while an answer is owed.
  struct Sent {
    Batch batch;
    const WorkEntry* entry = nullptr;
    std::string target_folder;
    bool finishes_folder = false;  // the folder's last batch: its history is written then
  };

  // A run starts with batches of one message that grow to the bound (1, 1, 2, 4, ... 50) and
  // keep their size from folder to folder: a short run still copies message by message.
  size_t batch_limit() const {
    if (batches_sent_ < 2) return 1;
    if (batches_sent_ > 7) return kBatchMessages;
    return std::min(kBatchMessages, size_t{1} << (batches_sent_ - 1));
  }
  bool full(const Batch& batch) const {
    return batch.messages >= batch_limit() || batch.bytes >= kBatchBytes;
  }

  // One folder's copy under way: the next message in folder order to take, the batch being
  // sent, and bodies the source sent before their turn.
  struct Walk {
    const WorkEntry& entry;
    const std::string& target_folder;
    const std::vector<Fate>& fates;
    size_t next = 0;  // every message before it is taken, skipped or gone
    Batch batch{};
    std::map<size_t, std::string> early{};  // held copies, within kEarlyBytes
    size_t early_bytes = 0;
    std::optional<std::string> failed{};  // the error that ends the run
    size_t turn = 0;  // the message awaited: fetches up to it are taken back before more go out
    struct {
      size_t next = 0;       // the body fetches sent are for messages before it
      size_t oldest = 0;     // the message of the oldest one in flight, when any is
      bool holding = false;  // more fetches up to the turn to take back before sending
    } fetches{};
  };

  // Reports message `i` of the folder, once the target holds it (or it was skipped, or the source
  // has it no more).
  void report(const WorkEntry& entry, size_t i, Fate fate) {
    entry.reported_through = std::max(entry.reported_through, i + 1);
    if (fate != Fate::Copy) return skip_one(entry.folder);
    ++current_;
    if (progress_) progress_(current_, total_, entry.folder);
  }

  Status append_failed(const std::string& text) {
    return err("Failed to append message to target: " + text);
  }

  // Sends one message into the open batch (opening it first).
  Status add_to_batch(Batch& batch, const std::string& target_folder, std::string_view message) {
    if (multiappend_) {
      if (!batch.open) {
        batch.open = true;
        if (stop_cut_) stop_cut_->open_batch();
        if (Status st = dst_->multiappend_begin(target_folder); !st) return st;
      }
      if (Status st = dst_->multiappend_add({}, std::nullopt, message); !st) return st;
      if (batch.holding && literal_plus_ && batch.bytes + message.size() <= kHeldBytes) {
        batch.held.emplace_back(message);
      } else {
        batch.holding = false;
        batch.held.clear();
      }
    } else {
      batch.open = true;
      auto ticket = dst_->send_append(target_folder, {}, std::nullopt, message);
      if (!ticket) return std::move(ticket).take_error();
      batch.singles.push_back(*ticket);
    }
    ++batch.messages;
    batch.bytes += message.size();
    return {};
  }

  // Fetches one message on its own and appends it with a plain APPEND; false when the source
  // has no such message any more.
  Result<bool> copy_alone(uint32_t uid, const std::string& target_folder) {
    bool appended = false;
    std::optional<std::string> append_error;
    Status st = src_->uid_fetch_each(
        std::to_string(uid), "BODY.PEEK[]", [&](const ImapFetchView& v) -> Status {
          if (v.uid != uid || appended || append_error) return {};
          auto bytes = v.message();
          if (!bytes) return {};
          Status a = dst_->append(target_folder, {}, std::nullopt, *bytes);
          if (!a) {
            append_error = a.error();
            return err("append failed");
          }
          appended = true;
          return {};
        });
    if (append_error) return append_failed(*append_error).take_error();
    if (!st) return std::move(st).take_error();
    return appended;
  }

  // Ends the open batch and waits for the target's answer, then reports its messages (and the
  // skips among them) in order. A MULTIAPPEND batch the target refuses stored nothing: its
  // messages are sent again one at a time, so the run copies and reports what it would have
  // copied message by message and ends with the same error. `failure` is an error that already
  // ended the batch while it was being sent.
  // The history then says how far the folder got (`finishes_folder`: the folder's last batch).
  Status commit(Batch& batch, const WorkEntry& entry, const std::string& target_folder,
                std::optional<Status> failure = std::nullopt, bool finishes_folder = false) {
    // Answers come in order: the batch sent before this one first.
    if (Status answered = settle(); !answered) return answered;
    Status st = commit_batch(batch, entry, target_folder, std::move(failure), finishes_folder);
    record_progress(entry);
    return st;
  }

  Status commit_batch(Batch& batch, const WorkEntry& entry, const std::string& target_folder,
                      std::optional<Status> failure, bool finishes_folder) {
    Batch done = std::move(batch);
    batch = Batch{};
    if (done.open) ++batches_sent_;
    if (!done.open) {
      for (auto [i, fate] : done.events) report(entry, i, fate);
      return failure ? *failure : Status{};
    }
    if (!multiappend_) return commit_singles(done, entry, failure);
    Status st;
    if (failure) {
      st = *failure;
    } else if (stop_cut_ && !stop_cut_->close_batch()) {
      return append_failed(kInterruptedText);  // a stop cut the batch: the server dropped it
    } else {
      auto ticket = dst_->multiappend_end();
      if (ticket && done.holding && !stop_seen()) {
        dst_->defer(*ticket, [this, sent = Sent{std::move(done), &entry, target_folder,
                                                finishes_folder}](Status answer) {
          return answered(sent, std::move(answer));
        });
        return {};
      }
      st = ticket ? dst_->wait(*ticket) : Status(std::move(ticket).take_error());
    }
    if (stop_cut_) stop_cut_->close_batch();
    if (st) {
      for (auto [i, fate] : done.events) report(entry, i, fate);
      return {};
    }
    if (!dst_->is_open() || stop_seen())
      return append_failed(st.error());  // the connection is gone
    // Bodies that come meanwhile wait: these messages come first.
    resending_ = true;
    struct Clear {
      bool& flag;
      ~Clear() { flag = false; }
    } clear{resending_};
    for (auto [i, fate] : done.events) {
      if (fate == Fate::Copy) {
        auto copied = copy_alone(entry.uids[i], target_folder);
        if (!copied) return std::move(copied).take_error();
        if (!*copied) continue;
      }
      report(entry, i, fate);
    }
    return {};
  }

  // Takes back the answer of the batch sent before, if one is on the way (see answered()).
  Status settle() { return dst_ ? dst_->settle() : Status{}; }

  // The answer of a batch sent whole: its messages are reported; a refused one stored nothing and
  // is sent again one message at a time from its copies, so the run ends as message by message
  // would.
  Status answered(const Sent& sent, Status st) {
    const WorkEntry& entry = *sent.entry;
    if (!st && (!dst_->is_open() || stop_seen())) return append_failed(st.error());
    size_t next = 0;
    for (auto [i, fate] : sent.batch.events) {
      if (!st && fate == Fate::Copy) {
        Status alone = dst_->append(sent.target_folder, {}, std::nullopt, sent.batch.held[next++]);
        if (!alone) {
          record_progress(entry);
          return append_failed(alone.error());
        }
      }
      report(entry, i, fate);
    }
    history_due_ = DueHistory{&entry, sent.finishes_folder};
    return {};
  }

  // Pipelined single APPENDs: each answer in order; the first refused one ends the run with its
  // text, the messages before it stay copied and reported.
  Status commit_singles(Batch& done, const WorkEntry& entry, std::optional<Status> failure) {
    size_t next = 0;
    for (auto [i, fate] : done.events) {
      if (fate == Fate::Copy) {
        if (next == done.singles.size()) break;  // the message whose APPEND failed to go out
        if (Status st = dst_->wait(done.singles[next++]); !st) return append_failed(st.error());
      }
      report(entry, i, fate);
    }
    if (failure) return append_failed(failure->error());
    return {};
  }

  // Between two messages: a pause or stop first commits what was sent; false when stopped.
  Result<bool> between(Walk& w) {
    if ((w.batch.open || dst_->deferred() > 0) && control_->get() != Control::Running)
      if (Status st = commit(w.batch, w.entry, w.target_folder); !st)
        return std::move(st).take_error();
    return may_go();
  }

  // Passes the skipped and vanished messages before `upto`; stops at a message still to copy.
  Status pass_over(Walk& w, size_t upto) {
    while (w.next < upto && w.fates[w.next] != Fate::Copy)
      if (Status st = pass_one(w, w.fates[w.next]); !st || stopped_) return st;
    return {};
  }

  // Passes message w.next, which is not copied (`fate`: skipped, or gone from the source): it
  // leaves the total, reported in order after the messages before it.
  Status pass_one(Walk& w, Fate fate) {
    auto go = between(w);
    if (!go) return std::move(go).take_error();
    if (!*go) return {};
    if (fate == Fate::Gone) log_vanished(w.entry.folder, w.entry.uids[w.next]);
    if (w.batch.open) {
      w.batch.events.emplace_back(w.next, fate);
    } else {
      if (Status st = settle(); !st) return st;
      report(w.entry, w.next, fate);
    }
    ++w.next;
    return {};
  }

  static void log_vanished(const std::string& folder, uint32_t uid) {
    log_warn(kLogTarget, fmt::format("The server delivered nothing for the message with UID {} of "
                                     "the folder {} (deleted meanwhile?); it is passed over",
                                     uid, folder));
  }

  // Takes message `i` (the next in order) into the batch.
  Status take(Walk& w, size_t i, std::string_view bytes) {
    auto go = between(w);
    if (!go) return std::move(go).take_error();
    if (!*go) return {};
    if (!w.batch.open) {
      if (Status st = dst_->make_room(kBatchesInFlight); !st) return st;
      // The answer may have taken a while: a pause or stop that came meanwhile holds the next
      // batch before any of it goes out.
      if (!may_go()) return {};
    }
    w.next = i + 1;
    w.batch.events.emplace_back(i, Fate::Copy);
    w.entry.history_moved = true;  // its entry stays in doubt however the run ends
    if (Status a = add_to_batch(w.batch, w.target_folder, bytes); !a)
      return commit(w.batch, w.entry, w.target_folder, std::move(a));
    write_due_history();
    if (full(w.batch)) return commit(w.batch, w.entry, w.target_folder);
    return {};
  }

  // A body the source sent: taken when its turn has come (then any held ones after it), held when
  // it came early and the budget allows, else dropped (fetched again in its turn).
  Status arrived(Walk& w, size_t i, std::string_view bytes) {
    if (!resending_)
      if (Status st = pass_over(w, i); !st || stopped_) return st;
    if (i < w.next) return {};
    if (i > w.next || resending_) {
      if (w.early_bytes + bytes.size() <= kEarlyBytes && !w.early.count(i)) {
        w.early.emplace(i, std::string(bytes));
        w.early_bytes += bytes.size();
      }
      return {};
    }
    if (Status st = take(w, i, bytes); !st || stopped_) return st;
    return take_held(w);
  }

  // Takes the held bodies whose turn has come.
  Status take_held(Walk& w) {
    for (;;) {
      if (Status st = pass_over(w, w.fates.size()); !st || stopped_) return st;
      auto it = w.early.find(w.next);
      if (it == w.early.end()) return {};
      std::string bytes = std::move(it->second);
      w.early.erase(it);
      w.early_bytes -= bytes.size();
      if (Status st = take(w, w.next, bytes); !st || stopped_) return st;
    }
  }

  // The fetch callback of message `i`: the message goes from the source's response buffer straight
  // into the target's command (one copy of it in memory).
  ImapFetchCallback body_of(Walk& w, size_t i) {
    return [this, &w, i, uid = w.entry.uids[i]](const ImapFetchView& v) -> Status {
      if (v.uid != uid || w.failed || stopped_) return {};
      auto bytes = v.message();
      if (!bytes) return {};
      if (Status st = arrived(w, i, *bytes); !st) {
        w.failed = st.error();
        return st;
      }
      return {};
    };
  }

  Status copy_mail(WorkEntry& entry, const std::string& target_folder) {
    if (Status st = reader_.open_folder(entry); !st) return st;
    recount(entry);
    if (filters_.remove_duplicates || entry.in_doubt)
      if (Status st = settle(); !st) return st;  // the target's folder is read as it stands
    if (Status st = look_up_target(entry, target_folder); !st) return st;
    auto fates = inspect(entry);
    if (!fates) return std::move(fates).take_error();

    Walk w{entry, target_folder, *fates};
    Status st = walk(w);
    // What went out whole before an error or a stop is answered and reported: the target then
    // holds exactly what was reported (a batch a stop cut short is dropped by the server).
    if (!st && w.batch.open) (void)commit(w.batch, entry, target_folder);
    if (!st || stopped_) return st;
    if (Status c = commit(w.batch, entry, target_folder, std::nullopt, true); !c) return c;
    // A last batch still on its way has the folder's history written once it is answered.
    if (dst_->deferred() == 0) record_finished(entry);
    return {};
  }

  // A folder counted by STATUS is searched once opened: the messages deleted since it was counted
  // leave the total (new ones come above the UIDs searched).
  void recount(const WorkEntry& entry) {
    if (!entry.uid_next || entry.uids.size() >= entry.counted) return;
    const auto gone = static_cast<uint32_t>(entry.counted - entry.uids.size());
    log_warn(kLogTarget, fmt::format("The folder {} holds {} messages fewer than it was counted "
                                     "with (deleted meanwhile?)",
                                     entry.folder, gone));
    total_ -= std::min(total_, gone);
    if (progress_) progress_(current_, total_, entry.folder);
  }

  // The messages of one folder, fetched ahead and taken in order, up to the last batch (left
  // open for the caller). The bodies of the next messages are on their way while one is
  // appended: one message a command, kFetchAhead commands in flight. Each turn waits for the
  // fetches up to the message awaited (their bodies are taken as they come) before more go out;
  // a message not delivered in its turn is fetched once more on its own, else the server has it
  // no more.
  Status walk(Walk& w) {
    const size_t count = w.entry.uids.size();
    auto started = next_turn(w);
    if (!started) return std::move(started).take_error();
    if (!*started || w.turn == count) return {};
    w.fetches.oldest = next_to_copy(w, 0);
    ImapPipeline run;
    run.depth = kFetchAhead;
    run.hold = [&w] { return w.fetches.holding; };
    run.send_next = [this, &w, count]() -> Result<std::optional<ImapTicket>> {
      const size_t k = w.turn == count ? count : next_to_copy(w, w.fetches.next);
      if (k == count) return std::optional<ImapTicket>();
      w.fetches.next = k + 1;
      auto ticket =
          src_->send_uid_fetch(std::to_string(w.entry.uids[k]), "BODY.PEEK[]", body_of(w, k));
      if (!ticket) return std::move(ticket).take_error();
      return std::optional(*ticket);
    };
    run.take = [this, &w, count](Status answer) -> Result<bool> {
      w.fetches.oldest = next_to_copy(w, w.fetches.oldest + 1);
      if (auto e = ended(w)) return stop_with(std::move(*e));
      // Fetches still in flight when the folder's last message was taken: their bodies came
      // before their turn.
      if (w.turn == count) return true;
      if (!answer) return std::move(answer).take_error();
      w.fetches.holding = w.fetches.oldest < w.fetches.next && w.fetches.oldest <= w.turn;
      if (w.fetches.holding) return true;
      if (w.next == w.turn) return fetch_again(w);
      return next_turn(w);
    };
    return src_->run_pipeline(run);
  }

  // The message of the turn, not delivered in it: fetched once more on its own, and passed over
  // when the server has it no more.
  Result<bool> fetch_again(Walk& w) {
    Status st = src_->uid_fetch_each(std::to_string(w.entry.uids[w.turn]), "BODY.PEEK[]",
                                     body_of(w, w.turn));
    if (auto e = ended(w)) return stop_with(std::move(*e));
    if (!st) return std::move(st).take_error();
    if (w.next == w.turn)
      if (Status passed = pass_one(w, Fate::Gone); !passed) return std::move(passed).take_error();
    return next_turn(w);
  }

  // The first message at or after `k` whose body is to be fetched (the folder's size: none).
  static size_t next_to_copy(const Walk& w, size_t k) {
    while (k < w.fates.size() && w.fates[k] != Fate::Copy) ++k;
    return k;
  }

  // An error ends the walk with that error, a stop with success.
  std::optional<Status> ended(const Walk& w) const {
    if (w.failed) return err(*w.failed);
    if (stopped_) return Status{};
    return std::nullopt;
  }
  static Result<bool> stop_with(Status ended) {
    if (!ended) return std::move(ended).take_error();
    return false;
  }

  // Takes the held bodies whose turn has come and sets the turn to the first message still
  // awaited (the folder's size once all are taken); false when the walk ended (a stop).
  Result<bool> next_turn(Walk& w) {
    if (Status st = take_held(w); !st) return std::move(st).take_error();
    if (auto e = ended(w)) return stop_with(std::move(*e));
    w.turn = w.next;
    return true;
  }

  // With duplicates removed, or after a run that ended while appending here: the Message-IDs the
  // target folder holds, read with one FETCH of that header field.
  Status look_up_target(const WorkEntry& entry, const std::string& target_folder) {
    message_filter_.set_target_message_ids({});
    if (!filters_.remove_duplicates && !entry.in_doubt) return {};
    auto ids = target_message_ids(target_folder);
    if (!ids) return std::move(ids).take_error();
    message_filter_.set_target_message_ids(std::move(ids).value());
    return {};
  }

  Result<std::unordered_set<std::string>> target_message_ids(const std::string& folder) {
    std::unordered_set<std::string> ids;
    auto info = dst_->examine(folder);
    if (!info) {
      if (dst_->is_open()) return ids;  // no such folder yet: its first APPEND will tell
      return std::move(info).take_error();
    }
    if (info->exists == 0) return ids;
    Status st = dst_->uid_fetch_each(
        "1:*", "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", [&](const ImapFetchView& v) -> Status {
          for (const auto& [name, content] : v.sections)
            if (auto id = content ? find_message_id(*content) : std::nullopt)
              ids.insert(std::move(*id));
          return {};
        });
    if (!st) return std::move(st).take_error();
    return ids;
  }

  // The history entry of a folder while it is copied: every chosen message through `through` is
  // in the target; what lies above may be in part (a batch under way).
  static FolderSyncState in_doubt_entry(const WorkEntry& entry, uint32_t through) {
    return {entry.finished_at.value_or(UtcDateTime{}), through, entry.uid_validity, true};
  }

  // Before the first message goes out, every mail folder with messages to copy is written in
  // doubt from where it starts (in one write; those whose entry says so already are left), so a
  // run that ends any way at all is resumed from there; the folders it never began get their
  // entries back when it ends (unmark_unbegun), and keep the mark only when it is killed. The
  // entries of the copy follow a batch once the target has stored it (record_progress,
  // record_finished), written with others at most once a second, before a pause waits and when the
  // run ends: the history is at most behind the target, never ahead of it.
  void mark_in_doubt() {
    for (WorkEntry& entry : work_) {
      entry.marked = !entry.is_virtual && !entry.in_doubt && entry.size() > 0;
      if (entry.marked) history_.set(entry.folder, in_doubt_entry(entry, entry.done_through));
    }
    history_.write();
  }

  // When the run ends, the folders it never began get their entries back as they were.
  void unmark_unbegun() {
    for (const WorkEntry& entry : work_)
      if (entry.marked && !entry.history_moved) history_.restore(entry.folder);
  }

  // The history of a batch answered when the next one was due: written once the next batch's
  // first message has gone out (the target stores it meanwhile), before any other history
  // write, before a pause waits and when the run ends.
  struct DueHistory {
    const WorkEntry* entry = nullptr;
    bool finished = false;  // the folder's last batch
  };
  void write_due_history() {
    if (!history_due_) return;
    DueHistory due = *history_due_;
    history_due_.reset();
    if (due.finished)
      record_finished(*due.entry);
    else
      record_progress(*due.entry);
  }

  void record_progress(const WorkEntry& entry) {
    if (entry.reported_through <= entry.recorded_through) return;
    write_due_history();
    entry.history_moved = true;
    entry.recorded_through = entry.reported_through;
    history_.set(entry.folder, in_doubt_entry(entry, entry.uids[entry.reported_through - 1]));
    history_.write_when_due();
  }

  void record_finished(const WorkEntry& entry) {
    write_due_history();
    entry.history_moved = true;
    FolderSyncState state{entry.searched_at, std::nullopt, entry.uid_validity, false};
    if (!entry.uids.empty())
      state.last_uid = *std::max_element(entry.uids.begin(), entry.uids.end());
    history_.set(entry.folder, state);
    history_.write_when_due();
  }

  Status copy_virtual(const WorkEntry& entry, const std::string& target_folder) {
    if (Status st = settle(); !st) return st;
    Status st = reader_.read_items(
        entry, "Failed to migrate virtual item: ", [&](std::string_view message) -> Status {
          Status st = dst_->append(target_folder, {}, std::nullopt, message);
          if (!st) return err("Failed to migrate virtual item: " + st.error());
          ++current_;
          if (progress_) progress_(current_, total_, entry.folder);
          return {};
        });
    stopped_ = stopped_ || reader_.stopped();
    return st;
  }

  const std::vector<std::string>& folders_;
  const FilterSettings& filters_;
  const AccountConfig& source_;
  const AccountConfig& target_;
  const std::string& label_;
  std::shared_ptr<ControlByte> control_;
  const MigrationProgressFn& progress_;
  const std::optional<std::filesystem::path>& history_dir_;
  const ImapConnectOptions& connect_options_;
  const std::string label_on_wire_;  // the label in the servers' form of names
  RunHistory history_;  // read once, written at most once a second and when the run ends

  SourceReader reader_{source_, filters_, control_};
  ImapClient* src_ = nullptr;  // the reader's connection
  std::optional<ImapClient> dst_;
  std::string target_delimiter_ = "/";
  std::vector<WorkEntry> work_;
  uint32_t total_ = 0;
  uint32_t current_ = 0;
  bool stopped_ = false;
  bool multiappend_ = false;   // the target takes several messages in one APPEND
  bool literal_plus_ = false;  // ... and its literals without waiting for "+"
  std::optional<DueHistory> history_due_;
  bool resending_ = false;   // a refused batch is being sent again message by message
  size_t batches_sent_ = 0;  // batches of messages the target answered in this run
  MessageFilter message_filter_{filters_};
  std::shared_ptr<StopCut> stop_cut_;
  StopHookRegistration stop_hook_;  // last: unregistered first
};

}  // namespace

namespace {

// One level of a source folder's name as the target gets it: each target delimiter in it becomes
// "_" (logged), so that the part stays one level and two source folders never meet in one.
std::string target_name_part(std::string_view part, const std::string& target_delimiter) {
  if (target_delimiter.empty() || part.find(target_delimiter) == std::string_view::npos)
    return std::string(part);
  std::string out;
  for (size_t at = 0;;) {
    size_t hit = part.find(target_delimiter, at);
    out += part.substr(at, hit - at);
    if (hit == std::string_view::npos) break;
    out += '_';
    at = hit + target_delimiter.size();
  }
  log_info(kLogTarget, fmt::format("The folder name \"{}\" holds the target's hierarchy "
                                   "delimiter \"{}\"; it is written \"{}\"",
                                   part, target_delimiter, out));
  return out;
}

}  // namespace

std::string target_folder_name(const std::string& target_label, const std::string& folder,
                               bool maintain_folder_tree,
                               const std::optional<std::string>& source_delimiter,
                               const std::string& target_delimiter) {
  if (!maintain_folder_tree) return target_label;
  const bool split = source_delimiter && !source_delimiter->empty();
  std::string out = target_label;
  std::string_view rest = folder;
  bool first = target_label.empty();
  for (;;) {
    size_t at = split ? rest.find(*source_delimiter) : std::string_view::npos;
    if (!first) out += target_delimiter;
    first = false;
    out += target_name_part(rest.substr(0, at), target_delimiter);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + source_delimiter->size());
  }
  return out;
}

std::vector<std::string> virtual_folder_candidates(const std::string& server) {
  auto has = [&](std::string_view s) { return server.find(s) != std::string::npos; };
  std::vector<std::string> out;
  if (has("outlook")) {
    out = {"virtual_calendar", "virtual_contacts", "virtual_tasks", "virtual_journals"};
  } else if (has("google") || has("gmail") || has("office365")) {
    out = {"virtual_calendar", "virtual_contacts", "virtual_tasks"};
    if (has("office365")) out.push_back("virtual_journals");
  }
  return out;
}

Status migrate_mailboxes(const std::vector<std::string>& folders, const FilterSettings& filters,
                         const AccountConfig& source, const AccountConfig& target,
                         const std::string& target_label, std::shared_ptr<ControlByte> control,
                         const MigrationProgressFn& progress,
                         const std::optional<std::filesystem::path>& history_dir,
                         const ImapConnectOptions& connect_options) {
  if (!control) control = std::make_shared<ControlByte>();
  Migration m(folders, filters, source, target, target_label, std::move(control), progress,
              history_dir, connect_options);
  return m.run();
}

}  // namespace qo
