#include "imap_service/account_config.h"

#include <string>

namespace qo {

namespace {

struct KeyNames {
  std::string server, port, user, pass, ssl, tenant_id, client_id, client_secret, refresh_token;
};

Result<AccountConfig> read_account(const CommandArgs& args, const KeyNames& k, bool with_refresh) {
  AccountConfig c;
  auto server = args.text(k.server);
  if (!server) return std::move(server).take_error();
  c.server = std::move(*server);
  auto port = args.u16(k.port);
  if (!port) return std::move(port).take_error();
  c.port = *port;
  auto user = args.text(k.user);
  if (!user) return std::move(user).take_error();
  c.user = std::move(*user);
  auto pass = args.text(k.pass);
  if (!pass) return std::move(pass).take_error();
  c.pass = std::move(*pass);
  auto ssl = args.flag(k.ssl);
  if (!ssl) return std::move(ssl).take_error();
  c.use_ssl = *ssl;

  struct Optional {
    const std::string* key;
    std::optional<std::string>* field;
  };
  const Optional optionals[] = {{&k.tenant_id, &c.tenant_id},
                                {&k.client_id, &c.client_id},
                                {&k.client_secret, &c.client_secret},
                                {&k.refresh_token, &c.refresh_token}};
  for (const auto& o : optionals) {
    if (o.field == &c.refresh_token && !with_refresh) break;
    auto v = args.optional_text(*o.key);
    if (!v) return std::move(v).take_error();
    *o.field = std::move(*v);
  }
  return c;
}

}  // namespace

Result<AccountConfig> account_from_args(const CommandArgs& args) {
  static const KeyNames keys{"server",   "port",     "user",         "pass", "useSsl",
                             "tenantId", "clientId", "clientSecret", ""};
  return read_account(args, keys, false);
}

Result<AccountConfig> account_from_prefixed_args(const CommandArgs& args, std::string_view prefix) {
  std::string p(prefix);
  KeyNames keys{p + "Server",   p + "Port",     p + "User",         p + "Pass",        p + "Ssl",
                p + "TenantId", p + "ClientId", p + "ClientSecret", p + "RefreshToken"};
  return read_account(args, keys, true);
}

}  // namespace qo
