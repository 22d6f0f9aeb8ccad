// Calendar events, contacts, to-do tasks and notes of Microsoft Graph, Google and Zoho accounts,
// shown as the virtual folders "virtual_calendar", "virtual_contacts", "virtual_tasks" and
// "virtual_journals". The provider is chosen from `server` alone ("outlook"/"office365":
// Microsoft Graph, else "zoho": Zoho with the region after the last "zoho.", else Google); `pass`
// is sent as the bearer token. Both calls block until the provider has answered, or until their
// `stop` holds Stopped: the request waiting (or the wait before a retry) then ends at once with the
// HTTP helper's "Request cancelled", the call fails with it and makes no further request. Every
// request goes through ProviderRequests: a reply 429 or 503 is asked again after the wait it
// names, a few times (the statuses below are those of the last reply), and a reply 401 once more
// with a token renewed by the account's refresh token.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_state.h"
#include "imap_service/account_config.h"
#include "records/reply_records.h"
#include "records/result.h"

namespace qo {

inline constexpr std::string_view kVirtualCalendar = "virtual_calendar";
inline constexpr std::string_view kVirtualContacts = "virtual_contacts";
inline constexpr std::string_view kVirtualTasks = "virtual_tasks";
inline constexpr std::string_view kVirtualJournals = "virtual_journals";

// True when `folder_id` begins with "virtual_" (such folders are served here).
bool is_virtual_folder_id(std::string_view folder_id);

// Every item of the folder as message-list rows, in the provider's order. Microsoft Graph
// "@odata.nextLink" and Google "nextPageToken" pages are followed (a next link only to the same
// scheme, host and port), each page once (a page named again ends the listing), at most
// http::kMaxListingPages of them; an id listed again on a later page is taken once. A folder id
// the provider does not serve gives an empty list without a request; so does a Graph/Google
// first page without the item array (an error document, a token refused even after its renewal,
// for example), while a later page answered with a status outside 200-299 fails the listing. Any page answered 429 or 5xx (the
// service throttling or failing) fails the listing, Zoho's contacts and calendar lists too.
// Errors: the HTTP helper's texts (not sent, body not JSON), "No contacts found",
// "No calendars found", "Unsupported Zoho region: {region}",
// "The provider's listing did not end after {n} pages",
// "The provider's listing failed on page {n} (HTTP {status})", "The provider lists more than {n}
// calendars" (Zoho, whose calendars are read one request each; a calendar named twice is read
// once).
Result<std::vector<EmailSummary>> list_virtual_items(const AccountConfig& account,
                                                     std::string_view folder_id,
                                                     std::shared_ptr<ControlByte> stop = nullptr);

// One item's details: body_html absent, no attachments, body_text the compact JSON of the item's
// details (keys sorted): calendar {description,end,location,start}, contacts
// {company,jobTitle,phone,website}, tasks {content,due,status,title}, notes the page's content as
// one JSON string, Zoho calendar {description,event_id}; "{}" for a folder the provider does not
// offer. A reply of another status is read the same way (an error document gives empty fields),
// but for 401 (the token refused even after its renewal, or not renewable), 429 and 5xx, which
// fail. Errors: the HTTP helper's texts, "Unsupported Zoho region: {region}",
// ProviderRequests::refused_token_text, "The provider could not serve the item (HTTP {status})".
Result<EmailContent> fetch_virtual_item(const AccountConfig& account, std::string_view folder_id,
                                        std::string_view item_id,
                                        std::shared_ptr<ControlByte> stop = nullptr);

}  // namespace qo
