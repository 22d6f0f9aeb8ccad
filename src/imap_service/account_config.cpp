/*
 * Builds an AccountConfig from one of three sources: plain command arguments, prefixed command
 * arguments, or a stored JSON object. One table of field descriptions drives all three readers.
 * Each entry gives a plain key, a suffix for prefixed keys, a kind, and, for text kinds, a member
 * pointer; port and the SSL flag always go to fixed members. The command readers walk the table in
 * order and stop at the first error. The stored reader never fails and keeps its defaults for
 * anything missing or of the wrong type.
 */
#include "imap_service/account_config.h"

#include <string>

namespace qo {

namespace {

// One setting of an account: its key (the page's and the stored job's; a migration or export
// command's is the prefix and `suffix`), how it is read and where it goes.
struct AccountField {
  // Text and OptionalText entries write through their member pointer; Port and Flag entries carry
  // none and always write port and use_ssl.
  enum Kind { Text, Port, Flag, OptionalText };
  std::string_view key, suffix;
  Kind kind;
  // Set only for Text entries and null for every other kind.
  std::string AccountConfig::*text = nullptr;
  // Set only for OptionalText entries; read_account also compares it with refresh_token to decide
  // where to stop.
  std::optional<std::string> AccountConfig::*optional_text = nullptr;
};

// In the order the command readers read them (the first failure wins).
constexpr AccountField kAccountFields[] = {
    {"server", "Server", AccountField::Text, &AccountConfig::server},
    {"port", "Port", AccountField::Port},
    {"user", "User", AccountField::Text, &AccountConfig::user},
    {"pass", "Pass", AccountField::Text, &AccountConfig::pass},
    {"useSsl", "Ssl", AccountField::Flag},
    {"tenantId", "TenantId", AccountField::OptionalText, nullptr, &AccountConfig::tenant_id},
    {"clientId", "ClientId", AccountField::OptionalText, nullptr, &AccountConfig::client_id},
    {"clientSecret", "ClientSecret", AccountField::OptionalText, nullptr,
     &AccountConfig::client_secret},
    {"refreshToken", "RefreshToken", AccountField::OptionalText, nullptr,
     &AccountConfig::refresh_token},
};

// Reads the argument under `key` with the reader that matches the field's kind. On an error the
// field in `c` stays unchanged and the reader's error is returned.
Status read_field(const CommandArgs& args, const AccountField& f, const std::string& key,
                  AccountConfig& c) {
  switch (f.kind) {
    case AccountField::Text: {
      auto v = args.text(key);
      if (!v) return std::move(v).take_error();
      c.*f.text = std::move(*v);
      return {};
    }
    case AccountField::Port: {
      auto v = args.u16(key);
      if (!v) return std::move(v).take_error();
      c.port = *v;
      return {};
    }
    case AccountField::Flag: {
      auto v = args.flag(key);
      if (!v) return std::move(v).take_error();
      c.use_ssl = *v;
      return {};
    }
    case AccountField::OptionalText: {
      auto v = args.optional_text(key);
      if (!v) return std::move(v).take_error();
      c.*f.optional_text = std::move(*v);
      return {};
    }
  }
  // Reached only if the kind is none of the four listed values.
  return {};
}

Result<AccountConfig> read_account(const CommandArgs& args, std::string_view prefix,
                                   bool with_refresh) {
  AccountConfig c;
  for (const AccountField& f : kAccountFields) {
    // refresh_token is the last table entry, so this break skips only that entry;
    // account_from_args never reads it.
    if (f.optional_text == &AccountConfig::refresh_token && !with_refresh) break;
    // With prefix "source" and suffix "Port" the key is "sourcePort"; an empty prefix uses the
    // plain key "port".
    std::string key = prefix.empty() ? std::string(f.key) : std::string(prefix) += f.suffix;
    if (Status st = read_field(args, f, key, c); !st) return std::move(st).take_error();
  }
  return c;
}

// A stored field's value with its fallback: what is not of the field's kind counts as missing.
void read_stored_field(const nlohmann::json& config, const AccountField& f, AccountConfig& c) {
  // A missing key leaves whatever value the caller already set.
  auto it = config.find(f.key);
  if (it == config.end()) return;
  switch (f.kind) {
    case AccountField::Text:
      if (it->is_string()) c.*f.text = it->get<std::string>();
      return;
    case AccountField::Port:
      // A negative integer, a float or a string is skipped. A large value keeps its low 16 bits:
      // 70000 & 0xFFFF = 4464.
      if (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0))
        c.port = static_cast<uint16_t>(it->get<uint64_t>() & 0xFFFF);
      return;
    case AccountField::Flag:
      if (it->is_boolean()) c.use_ssl = it->get<bool>();
      return;
    case AccountField::OptionalText:
      if (it->is_string()) c.*f.optional_text = it->get<std::string>();
      return;
  }
}

}  // namespace

Result<AccountConfig> account_from_args(const CommandArgs& args) {
  // Empty prefix, so the plain keys are used, and no refresh token is read.
  return read_account(args, "", false);
}

Result<AccountConfig> account_from_prefixed_args(const CommandArgs& args, std::string_view prefix) {
  return read_account(args, prefix, true);
}

AccountConfig account_from_stored(const nlohmann::json& config) {
  AccountConfig account;
  // These defaults are set first, so read_stored_field only replaces them with values of the right
  // type.
  account.port = 993;
  account.use_ssl = true;
  // An array, null or scalar gives port 993, TLS on, empty texts and absent options.
  if (!config.is_object()) return account;
  for (const AccountField& f : kAccountFields) read_stored_field(config, f, account);
  return account;
}

}  // namespace qo
