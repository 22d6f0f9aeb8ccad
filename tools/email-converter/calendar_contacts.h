// Events, tasks and contacts carried by a message, for the ics and vcf outputs.
//
// Where they are found, in this order (the first source that yields something wins):
// 1. the message itself when its bytes are an iCalendar or vCard text (begin with BEGIN:VCALENDAR
//    or BEGIN:VCARD, any case, after blanks), as an export hands over a virtual folder's items;
// 2. its MIME parts of type text/calendar or application/ics, or named *.ics (calendar), and of
//    type text/vcard, text/x-vcard or text/directory, or named *.vcf (contacts), read in UTF-8
//    when the part names its charset;
// 3. an item message (header X-Quorvane-Virtual-Type "virtual_calendar", "virtual_tasks" or
//    "virtual_contacts") whose attachment holds the item's details as a JSON object: an event
//    from "start", "end", "location", "description"; a task from "title", "content", "due",
//    "status"; a contact from "company", "jobTitle", "phone", "website" (FN the company, else
//    "Exported Contact"; N with five empty parts, as the details name no person), its lines
//    folded at 75 octets between whole UTF-8 characters.
#pragma once

#include <libical/ical.h>

#include <memory>
#include <string>
#include <vector>

#include "message_facts.h"

namespace qo::converter {

struct IcalFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using IcalComponent = std::unique_ptr<icalcomponent, IcalFree>;

// Calendars nest a few levels (VCALENDAR, VEVENT, VALARM); a text whose BEGIN lines nest deeper
// than this is not read.
inline constexpr size_t kMaxCalendarNesting = 64;

// The VEVENT, VTODO and VTIMEZONE components of the message (other kinds are left out). A text
// nested deeper than kMaxCalendarNesting yields none.
std::vector<IcalComponent> calendar_components(const MessageFacts& message);

// The vCards of the message, each from its BEGIN:VCARD line to its END:VCARD line with CR LF line
// ends; a card without its END line is left out.
std::vector<std::string> vcards(const MessageFacts& message);

// Gives an event or task without UID one made from its own text (the same text, the same UID)
// and one without DTSTAMP the current time, as iCalendar requires of both.
void complete_required(icalcomponent* component);

// An empty VCALENDAR (VERSION 2.0 and this program's PRODID) to gather components into.
IcalComponent new_calendar();

}  // namespace qo::converter
