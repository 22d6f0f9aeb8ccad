// The sign-in secrets of scheduled jobs, kept in the desktop's Secret Service (the system
// keyring) instead of "schedules.json": one item for each account of a job, found by the job's id
// and the account's role ("source" or "target"), whose secret is a small JSON object of the
// account's secret members ("pass", which is also an OAuth2 access token, "clientSecret",
// "refreshToken"). The stored job keeps every other member of its accounts.
//
// Every keyring call is synchronous: call it from a worker thread, never from the window's event
// loop. Each gives up after kKeyringCallLimit (a keyring that asks the user to unlock it waits
// that long at most).
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"
#include "records/scheduled_job.h"

namespace qo {

inline constexpr std::chrono::seconds kKeyringCallLimit{60};
// The items' schema name; with the job's id and the account's role it finds one item.
inline constexpr char kJobSecretsSchema[] = "com.quorvane.ostrevan.ScheduledJob";
inline constexpr std::string_view kSourceRole = "source";
inline constexpr std::string_view kTargetRole = "target";

// "The system keyring is not available: {reason}" (the keyring's own words, or "no answer within
// 60 seconds").
std::string keyring_unavailable_text(std::string_view reason);
// What a run of a job whose secrets are neither in the keyring nor in the stored job ends with.
inline constexpr char kSignInNotStoredText[] =
    "The sign-in of this scheduled job is no longer stored; remove the job and schedule it again";

// Whether the account object holds any secret member (whatever its value).
bool has_account_secrets(const nlohmann::json& account);
// The secret members of the account object as an object of their own, removed from `account`;
// an empty object when it has none or is not an object.
nlohmann::json take_account_secrets(nlohmann::json& account);

// One account's item: stores (replacing the item of the same job and role), looks up (none when
// there is no item or its secret is not a JSON object) and removes (no item is no failure).
// Errors: keyring_unavailable_text.
Status store_account_secrets(const std::string& job_id, std::string_view role,
                             const nlohmann::json& secrets);
Result<std::optional<nlohmann::json>> lookup_account_secrets(const std::string& job_id,
                                                             std::string_view role);
Status remove_account_secrets(const std::string& job_id, std::string_view role);

// The job as it is stored and shown: each account object without its secret members.
ScheduledJob job_without_secrets(const ScheduledJob& job);
// Whether any account object of the job holds a secret member (a job stored by an earlier build).
bool job_holds_secrets(const ScheduledJob& job);

// Stores the secrets of each account object of `job` under its id: the source's, and the
// target's when it is an object (else the target's item is removed). Stops at the first error.
Status store_job_secrets(const ScheduledJob& job);
// Removes both items of the job `id`; tries both, reports the first error.
Status remove_job_secrets(const std::string& id);

// The stored job ready to sign in: each account object that holds no secret member gets those of
// its item. Errors: kSignInNotStoredText when an account object has no item (no keyring call is
// made for the other then), keyring_unavailable_text.
Result<ScheduledJob> job_with_secrets(const ScheduledJob& stored);

// The jobs an earlier build stored with their secrets in "schedules.json" in `dir`: their secrets
// go into the keyring (for each id the last such job, as a run would use it), and once the keyring
// has all of them the file is rewritten with those jobs' accounts without secrets (a job changed
// meanwhile keeps its own). When the keyring cannot take them the file stays as it is and one
// warning is logged, "Scheduled jobs keep their sign-ins in schedules.json for now: {keyring's
// text}". No keyring call is made when no stored job holds a secret. Never fails.
void move_stored_secrets_to_keyring(const std::filesystem::path& dir);

}  // namespace qo
