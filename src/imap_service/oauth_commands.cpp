/*
 * Adapts exchange_oauth_token to a page command. It reads the arguments into an OAuthCodeExchange
 * and stops at the first one whose reading fails. It answers with the endpoint's JSON document as
 * text.
 */
#include "imap_service/oauth_commands.h"

#include "imap_service/oauth.h"

namespace qo {
namespace {

Result<std::string> exchange_oauth_token_command(const CommandArgs& args, CommandCall&) {
  OAuthCodeExchange request;
  auto provider = args.text("provider");
  if (!provider) return std::move(provider).take_error();
  request.provider = std::move(*provider);
  auto code = args.text("code");
  if (!code) return std::move(code).take_error();
  request.code = std::move(*code);
  auto client_id = args.text("clientId");
  if (!client_id) return std::move(client_id).take_error();
  request.client_id = std::move(*client_id);
  auto client_secret = args.optional_text("clientSecret");
  if (!client_secret) return std::move(client_secret).take_error();
  // The optional fields take the optional value as read, so an absent argument leaves them empty.
  request.client_secret = std::move(*client_secret);
  auto redirect_uri = args.text("redirectUri");
  if (!redirect_uri) return std::move(redirect_uri).take_error();
  request.redirect_uri = std::move(*redirect_uri);
  auto tenant_id = args.optional_text("tenantId");
  if (!tenant_id) return std::move(tenant_id).take_error();
  request.tenant_id = std::move(*tenant_id);

  auto reply = exchange_oauth_token(request);
  if (!reply) return std::move(reply).take_error();
  // Indent -1 gives compact output, and ensure_ascii false keeps non-ASCII text as is. The replace
  // handler turns invalid UTF-8 into replacement characters instead of throwing.
  return reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<CommandSpec> oauth_commands() {
  // Registered with RunMode::Task.
  return {CommandSpec{"exchange_oauth_token", RunMode::Task, exchange_oauth_token_command}};
}

}  // namespace qo
