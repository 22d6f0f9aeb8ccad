/*
 * Keeps the sign-in secrets of scheduled jobs' accounts in the Secret Service, one item per job id
 * and account role, and moves secrets left in the schedule file into it. Every keyring call runs
 * synchronously under a CallDeadline, whose cancellable is handed to libsecret and whose expiry
 * turns a cancelled call into a timeout message. The take and has helpers split an account
 * object's secret members from the rest. job_without_secrets strips them, store_job_secrets writes
 * them, and job_with_secrets refills them for a run. The migration reads the file, stores the
 * secrets, then rewrites the file in a separate locked update.
 */
#include "schedule_manager/job_secrets.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "schedule_manager/schedule_file.h"

namespace qo {
namespace {

constexpr std::string_view kLogTarget = "quorvane_ostrevan::schedule_manager";
constexpr std::array<std::string_view, 3> kSecretKeys = {"pass", "clientSecret", "refreshToken"};

// Built once on first use. The attribute names here must match the "job" and "role" pairs passed
// to every store, lookup and clear call, or the items would not be found.
const SecretSchema* job_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kJobSecretsSchema;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"job", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"role", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// A cancellable that a thread of its own cancels once `limit` has passed, unless the call it
// guards ended first. The thread is joined when this goes.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      // The predicate also covers a destructor that set done_ before this thread began waiting:
      // wait_for then returns true at once and nothing is cancelled.
      if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
      expired_ = true;
      g_cancellable_cancel(cancellable_);
    });
  }
  // done_ is set under the mutex so the waiting thread cannot miss it. The join comes before the
  // unref, so the thread never cancels a cancellable that has already been freed.
  ~CallDeadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // Call after the guarded call returned.
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, expired_ = false;
  std::thread thread_;
};

// The error of a finished call as our text; frees `error`.
Error keyring_error(GError* error, CallDeadline& deadline) {
  // An expired deadline takes precedence over any error text, since the error is then only the
  // cancellation. With kKeyringCallLimit at 60 s this reads "no answer within 60 seconds".
  std::string reason =
      deadline.expired()
          ? fmt::format("no answer within {} seconds", kKeyringCallLimit.count())
          : std::string(error != nullptr ? error->message : "the keyring gave no reason");
  if (error != nullptr) g_error_free(error);
  return err(keyring_unavailable_text(reason));
}

std::string item_label(const std::string& job_id, std::string_view role) {
  return fmt::format("Quorvane Ostrevan scheduled job {} ({} account)", job_id, role);
}

// The secret text of an account's item; nlohmann writes only valid UTF-8, which the reader gave.
Result<std::string> secret_text(const nlohmann::json& secrets) {
  // dump() uses the throwing error handler by default, so an invalid UTF-8 string in a secret
  // surfaces here as a json exception.
  try {
    return secrets.dump();
  } catch (const nlohmann::json::exception&) {
    return err(keyring_unavailable_text("the sign-in is not valid UTF-8"));
  }
}

}  // namespace

std::string keyring_unavailable_text(std::string_view reason) {
  return fmt::format("The system keyring is not available: {}", reason);
}

bool has_account_secrets(const nlohmann::json& account) {
  // A member counts whatever its value, so {"pass": null} still holds secrets.
  if (!account.is_object()) return false;
  for (auto key : kSecretKeys)
    if (account.contains(key)) return true;
  return false;
}

nlohmann::json take_account_secrets(nlohmann::json& account) {
  nlohmann::json secrets = nlohmann::json::object();
  if (!account.is_object()) return secrets;
  for (auto key : kSecretKeys) {
    auto it = account.find(key);
    if (it == account.end()) continue;
    // The value is moved out before erase(it), while the iterator is still valid. For example,
    // {"user":"a","pass":"x"} yields {"pass":"x"} and leaves {"user":"a"}.
    secrets[std::string(key)] = std::move(*it);
    account.erase(it);
  }
  return secrets;
}

Status store_account_secrets(const std::string& job_id, std::string_view role,
                             const nlohmann::json& secrets) {
  // The text is built before the deadline, so a secret that cannot be written never starts the
  // deadline thread.
  auto text = secret_text(secrets);
  if (!text) return std::move(text).take_error();
  // The attribute values are passed as C strings, so the string_view role is copied into a
  // NUL-terminated string.
  const std::string role_text(role);
  CallDeadline deadline(kKeyringCallLimit);
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(
      job_schema(), SECRET_COLLECTION_DEFAULT, item_label(job_id, role).c_str(), text->c_str(),
      deadline.cancellable(), &error, "job", job_id.c_str(), "role", role_text.c_str(), nullptr);
  if (!stored) return keyring_error(error, deadline);
  return {};
}

Result<std::optional<nlohmann::json>> lookup_account_secrets(const std::string& job_id,
                                                             std::string_view role) {
  const std::string role_text(role);
  CallDeadline deadline(kKeyringCallLimit);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(job_schema(), deadline.cancellable(), &error, "job",
                                             job_id.c_str(), "role", role_text.c_str(), nullptr);
  // The error is checked before the result, so a failed call is never reported as a missing item.
  if (error != nullptr) return keyring_error(error, deadline);
  if (found == nullptr) return std::optional<nlohmann::json>();
  // Parsing with exceptions off gives a discarded value for bad text. That value is not an object,
  // so a corrupt secret is reported as no item.
  auto secrets = nlohmann::json::parse(found, nullptr, false);
  secret_password_free(found);
  if (!secrets.is_object()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(std::move(secrets));
}

Status remove_account_secrets(const std::string& job_id, std::string_view role) {
  const std::string role_text(role);
  CallDeadline deadline(kKeyringCallLimit);
  GError* error = nullptr;
  (void)secret_password_clear_sync(job_schema(), deadline.cancellable(), &error, "job",
                                   job_id.c_str(), "role", role_text.c_str(), nullptr);
  if (error != nullptr) return keyring_error(error, deadline);
  return {};
}

ScheduledJob job_without_secrets(const ScheduledJob& job) {
  ScheduledJob bare = job;
  (void)take_account_secrets(bare.source_config);
  if (bare.target_config) (void)take_account_secrets(*bare.target_config);
  return bare;
}

bool job_holds_secrets(const ScheduledJob& job) {
  return has_account_secrets(job.source_config) ||
         (job.target_config && has_account_secrets(*job.target_config));
}

Status store_job_secrets(const ScheduledJob& job) {
  // Each account is copied because take_account_secrets removes members from its argument. A
  // source that is not an object stores nothing, and its item is left as it is.
  if (job.source_config.is_object()) {
    nlohmann::json account = job.source_config;
    if (auto st = store_account_secrets(job.id, kSourceRole, take_account_secrets(account)); !st)
      return st;
  }
  if (job.target_config && job.target_config->is_object()) {
    nlohmann::json account = *job.target_config;
    return store_account_secrets(job.id, kTargetRole, take_account_secrets(account));
  }
  // With no target object, the target's item is removed, so a job that dropped its target leaves
  // no stale target item behind.
  return remove_account_secrets(job.id, kTargetRole);
}

Status remove_job_secrets(const std::string& id) {
  Status source = remove_account_secrets(id, kSourceRole);
  Status target = remove_account_secrets(id, kTargetRole);
  // Both removals have already run. This returns the target's status when the source succeeded,
  // otherwise the source's error.
  return source ? target : source;
}

namespace {

// Fills one account object from its item, unless it holds its own secrets.
Status fill_account(const std::string& job_id, std::string_view role, nlohmann::json& account) {
  // An account that still holds its own secrets (a job stored with them in the file) is used as it
  // is, with no keyring call.
  if (!account.is_object() || has_account_secrets(account)) return {};
  auto secrets = lookup_account_secrets(job_id, role);
  if (!secrets) return std::move(secrets).take_error();
  if (!*secrets) return err(kSignInNotStoredText);
  // Only the known secret keys are copied from the item. Any other member of the stored object is
  // ignored.
  for (auto& [key, value] : (*secrets)->items())
    if (std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end())
      account[key] = value;
  return {};
}

}  // namespace

Result<ScheduledJob> job_with_secrets(const ScheduledJob& stored) {
  ScheduledJob job = stored;
  // The source is filled first. Its failure returns before any lookup for the target.
  if (auto st = fill_account(job.id, kSourceRole, job.source_config); !st)
    return std::move(st).take_error();
  if (job.target_config) {
    if (auto st = fill_account(job.id, kTargetRole, *job.target_config); !st)
      return std::move(st).take_error();
  }
  return job;
}

namespace {

bool same_accounts(const ScheduledJob& a, const ScheduledJob& b) {
  // Only the id and the account objects are compared, so run bookkeeping written meanwhile does
  // not stop a match, but an edited account does.
  return a.id == b.id && a.source_config == b.source_config && a.target_config == b.target_config;
}

// The jobs holding secrets, the last of each id; empty when one of them could not be stored.
std::vector<ScheduledJob> store_held_secrets(const ScheduleConfig& config) {
  std::map<std::string, const ScheduledJob*> last;
  // insert_or_assign leaves each id pointing at its last job in file order. The pointers stay
  // valid because `config` outlives this function's use of them.
  for (const auto& job : config.jobs) last.insert_or_assign(job.id, &job);
  std::vector<ScheduledJob> moved;
  for (const auto& [id, job] : last) {
    if (!job_holds_secrets(*job)) continue;
    if (auto st = store_job_secrets(*job); !st) {
      log_warn(kLogTarget, fmt::format("Scheduled jobs keep their sign-ins in {} for now: {}",
                                       kSchedulesFile, st.error()));
      // The first failure abandons the migration and returns empty, so the caller writes nothing.
      // Items already stored before the failure stay in the keyring.
      return {};
    }
    moved.push_back(*job);
  }
  return moved;
}

}  // namespace

void move_stored_secrets_to_keyring(const std::filesystem::path& dir) {
  // The load releases the file lock before the keyring calls, which may each take up to
  // kKeyringCallLimit. The update below therefore re-reads the file and strips only jobs still
  // equal to a moved one, leaving jobs edited meanwhile alone.
  const std::vector<ScheduledJob> moved = store_held_secrets(load_schedules(dir));
  if (moved.empty()) return;
  auto saved = update_schedules(dir, [&](ScheduleConfig& config) {
    bool changed = false;
    for (auto& job : config.jobs) {
      auto same = [&](const ScheduledJob& m) { return same_accounts(job, m); };
      if (std::none_of(moved.begin(), moved.end(), same)) continue;
      job = job_without_secrets(job);
      changed = true;
    }
    // When no job matched, nothing is written.
    return changed;
  });
  if (!saved) {
    log_warn(kLogTarget, fmt::format("Scheduled jobs keep their sign-ins in {} for now: {}",
                                     kSchedulesFile, saved.error()));
  }
}

}  // namespace qo
