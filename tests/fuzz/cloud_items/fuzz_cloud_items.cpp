// Fuzz target for the readers of the providers' item replies, through to the item as a message:
// the first byte picks the provider and folder, the rest is a listing page and an item's reply
// separated by a line "~~~". Every listed row (the first eight) becomes its iCalendar, vCard or
// note attachment with the reply's details, and then the message that carries it.
//
// Beside crashes, sanitizer reports and endless loops, a bug is: a calendar or card line not ended
// by CR LF or longer than 75 octets, a line cut inside a UTF-8 sequence, a line that is neither a
// continuation nor one of the properties the item is written with (a value that broke out of its
// property), a component opened or closed where it should not be, a note holding a CR, and a
// message whose lines are not all CR LF or whose attachment does not decode to the item.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_items/item_mime.h"
#include "cloud_items/item_replies.h"
#include "cloud_items/virtual_items.h"
#include "records/base64.h"
#include "records/json_reader.h"
#include "records/utf8.h"

using namespace qo;

// The message builder that fetches the details over the network is linked in but never called.
namespace qo {
Result<EmailContent> fetch_virtual_item(const AccountConfig&, std::string_view, std::string_view,
                                        std::shared_ptr<ControlByte>) {
  std::abort();
}
}  // namespace qo

namespace {

struct Choice {
  ItemProvider provider;
  std::string_view folder;
};
constexpr std::array<Choice, 9> kChoices = {{
    {ItemProvider::Graph, kVirtualCalendar},
    {ItemProvider::Graph, kVirtualContacts},
    {ItemProvider::Graph, kVirtualTasks},
    {ItemProvider::Graph, kVirtualJournals},
    {ItemProvider::Google, kVirtualCalendar},
    {ItemProvider::Google, kVirtualContacts},
    {ItemProvider::Google, kVirtualTasks},
    {ItemProvider::Zoho, kVirtualContacts},
    {ItemProvider::Zoho, kVirtualCalendar},
}};

void require(bool holds) {
  if (!holds) std::abort();
}

// The physical lines of CR LF text that ends with CR LF; no CR or LF anywhere else.
std::vector<std::string_view> crlf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    require(end != std::string_view::npos);
    std::string_view line = text.substr(0, end);
    require(line.find_first_of("\r\n") == std::string_view::npos);
    lines.push_back(line);
    text.remove_prefix(end + 2);
  }
  return lines;
}

// The property names an item is written with; BEGIN and END come with their component.
const std::set<std::string_view> kProperties = {
    "VERSION", "PRODID", "UID", "DTSTAMP", "DTSTART", "DTEND", "SUMMARY", "LOCATION", "DESCRIPTION",
    "DUE",     "STATUS", "FN",  "N",       "EMAIL",   "TEL",   "ORG",     "TITLE",    "URL"};

void check_content_lines(std::string_view text, bool card) {
  std::vector<std::string> logical;
  for (std::string_view line : crlf_lines(text)) {
    require(line.size() <= 75);
    require(utf8::is_valid(line));
    if (!line.empty() && line[0] == ' ') {
      require(!logical.empty());
      logical.back().append(line.substr(1));
    } else {
      logical.emplace_back(line);
    }
  }
  const std::vector<std::string_view> frame =
      card ? std::vector<std::string_view>{"BEGIN:VCARD", "END:VCARD"}
           : std::vector<std::string_view>{"BEGIN:VCALENDAR", "END:VCALENDAR"};
  require(logical.size() >= 2 && logical.front() == frame[0] && logical.back() == frame[1]);
  std::set<std::string> seen;
  int begins = 0;
  for (size_t i = 1; i + 1 < logical.size(); ++i) {
    const std::string& l = logical[i];
    std::string name = l.substr(0, l.find_first_of(":;"));
    require(name.size() < l.size());
    if (name == "BEGIN" || name == "END") {
      require(!card &&
              (l == "BEGIN:VEVENT" || l == "BEGIN:VTODO" || l == "END:VEVENT" || l == "END:VTODO"));
      begins += name == "BEGIN" ? 1 : -1;
      require(begins == 0 || begins == 1);
      continue;
    }
    require(kProperties.count(name) == 1);
    require(seen.insert(name).second);
  }
  require(begins == 0);
}

void check_message(std::string_view message, std::string_view content) {
  std::string whole(message);
  whole += "\r\n";  // the message ends with its closing boundary and no line break
  auto lines = crlf_lines(whole);
  require(lines.size() == 17);
  auto decoded = base64::decode(lines[15]);
  require(decoded.has_value() && *decoded == content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Choice choice = kChoices[data[0] % kChoices.size()];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = input.find("\n~~~\n");
  std::string_view listing = input.substr(0, split);
  std::string_view reply = split == std::string_view::npos ? "" : input.substr(split + 5);

  auto page = parse_json_value(listing);
  if (!page) return 0;
  if (choice.provider == ItemProvider::Zoho) (void)zoho_calendar_uids(*page);
  (void)next_page(choice.provider, *page);
  const ItemReader reader = *item_reader(choice.provider, choice.folder);
  auto rows = page_rows(reader, *page);
  if (!rows) return 0;
  if (rows->size() > 8) rows->resize(8);

  std::string details = "{}";
  if (choice.folder == kVirtualJournals) {
    details = details_text(nlohmann::json(utf8::repaired(reply)));
  } else if (reader.details) {
    auto doc = parse_json_value(reply);
    if (doc) details = details_text(reader.details(*doc));
  }
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));
  const auto placeholder = *virtual_item_placeholder(choice.folder);
  for (const EmailSummary& row : *rows) {
    auto content = virtual_item_attachment(choice.folder, row, details, now);
    require(content.ok());
    if (choice.folder == kVirtualJournals)
      require(content->find('\r') == std::string::npos && utf8::is_valid(*content));
    else
      check_content_lines(*content, choice.folder == kVirtualContacts);
    check_message(
        virtual_item_to_mime(placeholder.subject, *content, placeholder.file_name, choice.folder),
        *content);
  }
  return 0;
}
