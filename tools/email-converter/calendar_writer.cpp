// ics and vcf: the events and tasks of a folder's messages in one .ics per folder (or one for
// all), its contacts in one .vcf per folder (or one for all). A message that holds none is not
// written (the ledger counts it left out); finish() then warns once with the count:
//   "{n} message(s) held no events or tasks and were left out"
//   "{n} message(s) held no contacts and were left out"
// An event whose start (DTSTART) is missing or cannot be read is left out too, since a calendar
// without a METHOD, as these are, is invalid with it; finish() warns once with their count:
//   "{n} event(s) had no readable start and were left out"
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "calendar_contacts.h"
#include "format_writer.h"
#include "gathered_files.h"

namespace qo::converter {
namespace {

std::string tzid_of(icalcomponent* timezone) {
  icalproperty* p = icalcomponent_get_first_property(timezone, ICAL_TZID_PROPERTY);
  const char* id = p ? icalproperty_get_tzid(p) : nullptr;
  return id ? id : "";
}

bool is_event_without_start(const IcalComponent& c) {
  if (icalcomponent_isa(c.get()) != ICAL_VEVENT_COMPONENT) return false;
  icalproperty* start = icalcomponent_get_first_property(c.get(), ICAL_DTSTART_PROPERTY);
  if (!start) return true;
  icaltimetype t = icalproperty_get_dtstart(start);
  return icaltime_is_null_time(t) || !icaltime_is_valid_time(t);
}

bool is_event_or_task(const IcalComponent& c) {
  icalcomponent_kind kind = icalcomponent_isa(c.get());
  return kind == ICAL_VEVENT_COMPONENT || kind == ICAL_VTODO_COMPONENT;
}

class CalendarWriter : public FormatWriter {
 public:
  explicit CalendarWriter(WriterSettings settings) : settings_(std::move(settings)) {}

  Status write(const std::string& folder, const MessageFacts& message) override {
    std::vector<IcalComponent> found = calendar_components(message);
    size_t without_start = std::erase_if(found, is_event_without_start);
    without_start_ += without_start;
    if (std::none_of(found.begin(), found.end(), is_event_or_task)) {
      if (without_start == 0) ++left_out_;
      if (settings_.ledger) settings_.ledger->left_out();
      return {};
    }
    auto place = gathering_place(settings_, folder);
    if (!place) return std::move(place).take_error();
    auto [it, fresh] = calendars_.try_emplace(gathering_key(settings_, folder));
    if (fresh) it->second = Gathering{*place, new_calendar(), {}, {}};
    it->second.in_doubt = it->second.in_doubt || in_doubt();
    for (auto& c : found) add(it->second, std::move(c));
    if (settings_.ledger) it->second.held.push_back(settings_.ledger->hold());
    return {};
  }

  Status finish() override {
    Status first;
    for (auto& [key, g] : calendars_) {
      char* text = icalcomponent_as_ical_string_r(g.calendar.get());
      auto written =
          write_new_file(g.place.dir, g.place.base, ".ics", text ? text : "", g.in_doubt);
      std::free(text);
      if (settings_.ledger && written) settings_.ledger->written(g.held);
      if (settings_.ledger && !written) settings_.ledger->lost(g.held, written.error());
      if (!written && first) first = std::move(written).take_error();
    }
    calendars_.clear();
    if (left_out_ && settings_.warn)
      settings_.warn(
          fmt::format("{} message(s) held no events or tasks and were left out", left_out_));
    if (without_start_ && settings_.warn)
      settings_.warn(
          fmt::format("{} event(s) had no readable start and were left out", without_start_));
    return first;
  }

 private:
  struct Gathering {
    Placement place;
    IcalComponent calendar;
    std::set<std::string> timezones;
    std::vector<uint64_t> held;  // the ledger's numbers of the messages in it
    bool in_doubt = false;       // whether it holds a message in doubt
  };

  // A time zone goes in once per file; events and tasks always.
  static void add(Gathering& g, IcalComponent c) {
    if (icalcomponent_isa(c.get()) == ICAL_VTIMEZONE_COMPONENT &&
        !g.timezones.insert(tzid_of(c.get())).second)
      return;
    complete_required(c.get());
    icalcomponent_add_component(g.calendar.get(), c.release());
  }

  WriterSettings settings_;
  std::map<std::string, Gathering> calendars_;
  uint64_t left_out_ = 0;
  uint64_t without_start_ = 0;
};

class ContactsWriter : public FormatWriter {
 public:
  explicit ContactsWriter(WriterSettings settings)
      : settings_(std::move(settings)), files_({.ext = ".vcf"}, settings_.ledger) {}

  Status write(const std::string& folder, const MessageFacts& message) override {
    std::vector<std::string> cards = vcards(message);
    if (cards.empty()) {
      ++left_out_;
      if (settings_.ledger) settings_.ledger->left_out();
      return {};
    }
    auto place = gathering_place(settings_, folder);
    if (!place) return std::move(place).take_error();
    std::string entry;
    for (const auto& card : cards) entry += card;
    files_.set_in_doubt(in_doubt());
    return files_.add(gathering_key(settings_, folder), *place, entry);
  }

  Status finish() override {
    if (left_out_ && settings_.warn)
      settings_.warn(fmt::format("{} message(s) held no contacts and were left out", left_out_));
    return files_.finish();
  }

 private:
  WriterSettings settings_;
  GatheredFiles files_;
  uint64_t left_out_ = 0;
};

}  // namespace

std::unique_ptr<FormatWriter> make_calendar_writer(WriterSettings settings) {
  return std::make_unique<CalendarWriter>(std::move(settings));
}

std::unique_ptr<FormatWriter> make_contacts_writer(WriterSettings settings) {
  return std::make_unique<ContactsWriter>(std::move(settings));
}

}  // namespace qo::converter
