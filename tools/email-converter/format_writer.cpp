/*
 * Builds the writer for a requested output format. make_writer treats "thunderbird" on its own,
 * then looks the id up in a fixed table that maps each id to a family. It then opens the output
 * root, gathers the request's options into WriterSettings and hands them to that family's factory.
 * Ids are compared exactly, so a differently cased id counts as unknown.
 */
#include "format_writer.h"

#include <fmt/format.h>

#include <array>

#include "thunderbird_writer.h"

namespace qo::converter {
namespace {

// Several ids share one family: eml and emlx, or json, txt and html. The factory for such a family
// also takes the id to tell them apart.
enum class Family {
  MessageFile,
  OutlookMessage,
  Mbox,
  Pst,
  Document,
  Csv,
  Calendar,
  Contacts,
  Pdf,
  Png,
  Odt,
  Ott,
  Doc
};

struct FormatEntry {
  std::string_view id;
  Family family;
};

// Adding a format takes an entry here and, for a new family, a case in make_family_writer;
// find_format returns the first matching entry.
constexpr std::array kFormats = {FormatEntry{"eml", Family::MessageFile},
                                 FormatEntry{"emlx", Family::MessageFile},
                                 FormatEntry{"mbox", Family::Mbox},
                                 FormatEntry{"pst", Family::Pst},
                                 FormatEntry{"json", Family::Document},
                                 FormatEntry{"txt", Family::Document},
                                 FormatEntry{"html", Family::Document},
                                 FormatEntry{"csv", Family::Csv},
                                 FormatEntry{"ics", Family::Calendar},
                                 FormatEntry{"vcf", Family::Contacts},
                                 FormatEntry{"msg", Family::OutlookMessage},
                                 FormatEntry{"pdf", Family::Pdf},
                                 FormatEntry{"png", Family::Png},
                                 FormatEntry{"odt", Family::Odt},
                                 FormatEntry{"ott", Family::Ott},
                                 FormatEntry{"doc", Family::Doc}};

// Linear search returning a pointer into the static table, which stays valid for the program's
// life, or nullptr for an unlisted id; "thunderbird" never reaches here.
const FormatEntry* find_format(std::string_view id) {
  for (const auto& f : kFormats)
    if (f.id == id) return &f;
  return nullptr;
}

// naming_convention_from gives an empty optional for an unknown id; the warning shows the id
// through sanitize_part(…, 40) and the run goes on with Original.
NamingConvention naming_of(const InitRequest& init, const WarningSink& warn) {
  if (auto n = naming_convention_from(init.naming_convention)) return *n;
  warn(fmt::format("Unknown naming convention \"{}\"; files are named as Original",
                   sanitize_part(init.naming_convention, 40)));
  return NamingConvention::Original;
}

// odt and ott share one writer, told apart by its flag. The nullptr after the switch is reached
// only with a value outside the enum.
std::unique_ptr<FormatWriter> make_family_writer(const FormatEntry& f, WriterSettings s) {
  switch (f.family) {
    case Family::MessageFile:
      return make_message_file_writer(f.id, std::move(s));
    case Family::OutlookMessage:
      return make_msg_writer(std::move(s));
    case Family::Mbox:
      return make_mbox_writer(std::move(s));
    case Family::Pst:
      return make_pst_writer(std::move(s));
    case Family::Document:
      return make_document_writer(f.id, std::move(s));
    case Family::Csv:
      return make_csv_writer(std::move(s));
    case Family::Calendar:
      return make_calendar_writer(std::move(s));
    case Family::Contacts:
      return make_contacts_writer(std::move(s));
    case Family::Pdf:
      return make_pdf_writer(std::move(s));
    case Family::Png:
      return make_png_writer(std::move(s));
    case Family::Odt:
      return make_odt_writer(std::move(s), false);
    case Family::Ott:
      return make_odt_writer(std::move(s), true);
    case Family::Doc:
      return make_doc_writer(std::move(s));
  }
  return nullptr;
}

}  // namespace

// Writers that do not override this refuse a message handed over as a file; the PendingFile goes
// out of scope here.
Status FormatWriter::write_file(const std::string&, const MessageFacts&, PendingFile) {
  return err("This format does not take a message as a file");
}

// The collection name is sanitised once and used both for the Thunderbird writer and as
// WriterSettings::collection_name. The format is checked before OutputRoot::open, so an unknown id
// fails without touching the output path.
Result<std::unique_ptr<FormatWriter>> make_writer(const InitRequest& init, WarningSink warn,
                                                  MessageLedger* ledger) {
  std::string collection = sanitize_part(init.folder_name);
  if (init.format == "thunderbird")
    return make_thunderbird_writer(init.output_path, collection, std::move(warn), ledger);
  const FormatEntry* format = find_format(init.format);
  if (!format)
    return err(fmt::format("Format \"{}\" is not supported by this converter",
                           sanitize_part(init.format, 40)));
  auto root = OutputRoot::open(init.output_path);
  if (!root) return std::move(root).take_error();
  // Designated initializers run in order, so naming_of uses `warn` before `.warn` moves it; moving
  // `.warn` above `.naming` would hand naming_of an empty sink.
  WriterSettings settings{.root = std::move(*root),
                          .naming = naming_of(init, warn),
                          .collection_name = std::move(collection),
                          .combine = init.combine_into_single_file,
                          .split = init.split,
                          .split_size = init.split_size_bytes,
                          .warn = std::move(warn),
                          .ledger = ledger};
  return make_family_writer(*format, std::move(settings));
}

}  // namespace qo::converter
