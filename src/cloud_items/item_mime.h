// Virtual items as messages: the fixed multipart form that carries one item, and the item's own
// data as an iCalendar event or to-do, a vCard or the note's text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_state.h"
#include "imap_service/account_config.h"
#include "records/reply_records.h"
#include "records/result.h"

namespace qo {

// The message that carries one item: "Subject", "X-Quorvane-Virtual-Type", MIME-Version, a
// multipart/mixed body (boundary "boundary_v1") with the text part "This is an exported {subject}
// item." and the attachment `file_name` holding `content` as one line of padded Base64. Lines end
// in CR LF; the text ends with "--boundary_v1--" and no line break. The subject, type and file
// name go in unchanged, so callers pass only fixed texts (never text from outside).
std::string virtual_item_to_mime(std::string_view subject, std::string_view content,
                                 std::string_view file_name, std::string_view type);

// The fixed subject and file name of a virtual folder's item messages, and the stand-in content
// that was used before items carried their own data; nothing for any other folder id.
struct VirtualItemPlaceholder {
  std::string subject;    // "Calendar Appointment", "Contact Info", "Task Item", "Journal Entry"
  std::string file_name;  // "event.ics", "contact.vcf", "task.ics", "note.txt"
  std::string content;
};
std::optional<VirtualItemPlaceholder> virtual_item_placeholder(std::string_view folder_id);

// The item's attachment built from its listing row and the body_text of fetch_virtual_item:
// calendar: a VCALENDAR with one VEVENT; tasks: a VCALENDAR with one VTODO (both RFC 5545, with
// UID from the row id and DTSTAMP `now`; a task's due date at midnight is a DATE, see
// item_mime.cpp); contacts: a vCard 4.0 (RFC 6350) whose N is read from the display name (see
// item_mime.cpp); journals: the note's HTML content as plain
// text (note_html_to_text). Texts escaped and lines folded at 75 octets; lines end in CR LF.
// Errors: a folder id that is not one of the four, details that are not JSON.
Result<std::string> virtual_item_attachment(std::string_view folder_id, const EmailSummary& row,
                                            std::string_view details_text,
                                            std::chrono::system_clock::time_point now);

// What the migration (and export) loops call per listed item: fetches the item's details and
// answers the whole raw message (virtual_item_to_mime with the folder's fixed subject and file
// name, the folder id as type and virtual_item_attachment as content). Errors: those of
// fetch_virtual_item (whose request `stop` ends) and virtual_item_attachment.
Result<std::string> virtual_item_message(const AccountConfig& account, std::string_view folder_id,
                                         const EmailSummary& row,
                                         std::shared_ptr<ControlByte> stop = nullptr);

// A UTC time in the iCalendar basic form, "20260131T235959Z".
std::string basic_utc_stamp(std::chrono::system_clock::time_point t);

}  // namespace qo
