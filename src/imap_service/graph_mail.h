// The browsing reads of a Microsoft account through Microsoft Graph: its mail folders, one page of
// a folder's messages, and one message's raw content. Every call first obtains an app-only token
// with the client-credentials grant (the account's `pass` is not used) and addresses the account
// as /v1.0/users/{user} (an app-only token cannot use /me); ids go into the path percent-encoded
// as one segment.
//
// A reply with a status outside 200-299 is an error:
//   "Graph request failed ({status}): {error.message of the reply, else its body}"
// Other errors: the token request's texts (oauth.h) and the HTTP helper's texts (http_client.h).
// Every request of a call follows its `stop`: once it holds Stopped, the request waiting ends at
// once with the HTTP helper's "Request cancelled" and no further request is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_state.h"
#include "imap_service/account_config.h"
#include "imap_service/http_client.h"
#include "records/reply_records.h"
#include "records/result.h"

namespace qo {

// The largest raw message ($value) read: a message's raw content may be far larger than a JSON
// reply, and Graph keeps messages under 150 MB.
inline constexpr size_t kMaxRawMessage = size_t{256} << 20;

// The error text of a Graph reply whose status is outside 200-299:
// "Graph request failed ({status}): {error.message of the reply, else its body}" (the body as
// text, invalid UTF-8 repaired).
std::string graph_failure_text(const http::Response& response);

// "Graph listing did not end after {pages} pages": a listing whose pages still named a next page
// after http::kMaxListingPages of them.
std::string graph_endless_listing_text(size_t pages);

// True when the account is read through Microsoft Graph: `server` contains "outlook" or
// "office365" (case-sensitive) and `tenant_id` is present (even empty).
bool is_graph_account(const AccountConfig& account);

// The four virtual folder rows (calendar, contacts, tasks, journals), then one row per Graph mail
// folder in the service's order; "@odata.nextLink" pages are followed while they stay on the
// Graph service's scheme, host and port (a link elsewhere is an error:
// "Graph next page link leaves the Graph service"), each once, at most http::kMaxListingPages
// of them (graph_endless_listing_text).
Result<std::vector<FolderInfo>> list_graph_folders(const AccountConfig& account,
                                                   std::shared_ptr<ControlByte> stop = nullptr);

// One page of the folder's messages ($skip `offset`, $top `limit`), in the service's order.
Result<std::vector<EmailSummary>> list_graph_messages(const AccountConfig& account,
                                                      std::string_view folder, uint32_t offset,
                                                      uint32_t limit,
                                                      std::shared_ptr<ControlByte> stop = nullptr);

// The message's raw MIME content ($value), up to kMaxRawMessage; a larger one fails with the HTTP
// helper's "Response too large" (other replies keep its 16 MiB cap).
Result<std::string> fetch_graph_raw_message(const AccountConfig& account,
                                            std::string_view message_id,
                                            std::shared_ptr<ControlByte> stop = nullptr);

}  // namespace qo
