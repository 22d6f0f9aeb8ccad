// Writers of the reply records (compact form; the records are never read back).
#pragma once

#include <string>
#include <vector>

#include "records/json_writer.h"
#include "records/reply_records.h"

namespace qo {

// Each writes one record as an object into `w`, keys in declared order, absent values as null.
void folder_info_to_json(const FolderInfo& f, JsonWriter& w);
void email_summary_to_json(const EmailSummary& e, JsonWriter& w);
void attachment_info_to_json(const AttachmentInfo& a, JsonWriter& w);
void migration_progress_to_json(const MigrationProgress& p, JsonWriter& w);

// The complete compact reply of fetch_email_details; "inline_images" (content_id, mime_type and
// the bytes in Base64) follows the attachments only when the message has such pictures.
std::string email_content_to_json(EmailContent content);
// The complete compact payload of "migration-progress" and reply of get_current_progress:
// {"current","total","folder","is_running"}, then "kind" ("migration" or "export") once a run has
// set it.
std::string migration_progress_to_json(const MigrationProgress& p);
// Compact arrays: the replies of login_imap and fetch_emails.
std::string folder_list_to_json(const std::vector<FolderInfo>& folders);
std::string email_summary_list_to_json(const std::vector<EmailSummary>& rows);

}  // namespace qo
