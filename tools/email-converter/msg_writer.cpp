// msg: one Outlook message file per message, placed and named as eml files are.
//
// A message file is a compound file. Each object (the message, a recipient, an attachment, an
// attached message) is a storage holding "__properties_version1.0": a header, then one 16-byte
// entry per property (tag, flags, then the value itself when it has a fixed size, else its size);
// a variable-size value is the stream "__substg1.0_" + the tag in hex. Recipients are the storages
// "__recip_version1.0_#" + their number in hex (8 digits), attachments "__attach_version1.0_#...";
// an attached message is the storage "__substg1.0_3701000D" of its attachment, a message again.
// The named property mapping ("__nameid_version1.0") is present and empty: no named property is
// written.
#include <fmt/format.h>

#include <functional>
#include <optional>

#include "cfb_writer.h"
#include "format_writer.h"
#include "mapi_message.h"
#include "message_files.h"

namespace qo::converter {
namespace {

using EntryId = CfbWriter::EntryId;

// The class id message files carry on their root storage.
constexpr CfbWriter::Clsid kMessageClsid = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint32_t kReadableWritable = 0x2 | 0x4;
constexpr uint32_t kObjectSize = 0xFFFFFFFF;
constexpr std::string_view kPropertyStream = "__properties_version1.0";

enum class Level { TopMessage, EmbeddedMessage, Child };

std::string value_stream_name(mapi::PropTag tag) {
  return fmt::format("__substg1.0_{:08X}", tag.value());
}

// The header of a property stream: reserved bytes, and for a message the next recipient and
// attachment numbers and their counts.
std::string property_stream_header(Level level, const MapiMessage* m) {
  std::string out(8, '\0');
  if (level == Level::Child) return out;
  auto recipients = static_cast<uint32_t>(m->recipients.size());
  auto attachments = static_cast<uint32_t>(m->attachments.size());
  for (uint32_t v : {recipients, attachments, recipients, attachments}) mapi::append_le(out, v, 4);
  if (level == Level::TopMessage) out.append(8, '\0');
  return out;
}

// A property entry; a variable-size value's size is `value_size` when given, else of `value`.
void append_entry(std::string& stream, mapi::PropTag tag, std::string_view value,
                  std::optional<uint64_t> value_size = std::nullopt) {
  mapi::append_le(stream, tag.value(), 4);
  mapi::append_le(stream, kReadableWritable, 4);
  if (mapi::is_fixed_size(tag.type)) {
    std::string inline_value(value);
    inline_value.resize(8, '\0');
    stream += inline_value;
    return;
  }
  uint64_t size = value_size.value_or(value.size()) + (tag.type == mapi::PropType::Unicode ? 2 : 0);
  if (tag.type == mapi::PropType::Object) size = kObjectSize;
  mapi::append_le(stream, size, 4);
  mapi::append_le(stream, 0, 4);
}

// A variable-size value written into its stream by `fill` instead of from the property list.
struct FilledValue {
  mapi::PropTag tag;
  uint64_t size;
  std::function<Status(EntryId stream)> fill;
};

// The property stream of `storage` and a value stream for each variable-size property (`filled`
// fills its own); with `object`, an entry for an attached message stored beside them.
Status add_properties(CfbWriter& cfb, EntryId storage, const mapi::PropertyList& list,
                      std::string header, bool object = false,
                      const FilledValue* filled = nullptr) {
  std::string stream = std::move(header);
  for (const mapi::Property& p : list.items()) {
    const bool fills = filled && p.tag == filled->tag;
    append_entry(stream, p.tag, p.value, fills ? std::optional(filled->size) : std::nullopt);
    if (mapi::is_fixed_size(p.tag.type)) continue;
    auto added = fills ? cfb.add_stream(storage, value_stream_name(p.tag))
                       : cfb.add_stream(storage, value_stream_name(p.tag), p.value);
    if (!added) return std::move(added).take_error();
    if (fills)
      if (Status s = filled->fill(*added); !s) return s;
  }
  if (object) append_entry(stream, mapi::tag::AttachDataObject, {});
  auto added = cfb.add_stream(storage, kPropertyStream, stream);
  if (!added) return std::move(added).take_error();
  return {};
}

Status add_message(CfbWriter& cfb, EntryId storage, MapiMessage& m, Level level);

Status add_recipient(CfbWriter& cfb, EntryId parent, const MapiRecipient& r, uint32_t number) {
  auto storage = cfb.add_storage(parent, fmt::format("__recip_version1.0_#{:08X}", number));
  if (!storage) return std::move(storage).take_error();
  return add_properties(cfb, *storage, recipient_properties(r, number),
                        property_stream_header(Level::Child, nullptr));
}

// An attachment's bytes go into the compound file (where long ones go to its temporary file) a
// stretch at a time as they are decoded, never held whole.
Status add_attachment(CfbWriter& cfb, EntryId parent, MapiAttachment& a, uint32_t number) {
  auto storage = cfb.add_storage(parent, fmt::format("__attach_version1.0_#{:08X}", number));
  if (!storage) return std::move(storage).take_error();
  const uint64_t size = attachment_data_size(a);
  const FilledValue data{mapi::tag::AttachDataBinary, size, [&](EntryId stream) {
                           Status appended;
                           stream_attachment_data(a, [&](std::string_view piece) {
                             appended = cfb.append(stream, piece);
                             return appended.ok();
                           });
                           return appended;
                         }};
  Status added =
      add_properties(cfb, *storage, attachment_properties(a, number, size),
                     property_stream_header(Level::Child, nullptr), a.embedded != nullptr, &data);
  if (!added) return added;
  if (!a.embedded) return {};
  auto inner = cfb.add_storage(*storage, value_stream_name(mapi::tag::AttachDataObject));
  if (!inner) return std::move(inner).take_error();
  return add_message(cfb, *inner, *a.embedded, Level::EmbeddedMessage);
}

Status add_named_property_mapping(CfbWriter& cfb) {
  auto storage = cfb.add_storage(CfbWriter::kRoot, "__nameid_version1.0");
  if (!storage) return std::move(storage).take_error();
  for (std::string_view name :
       {"__substg1.0_00020102", "__substg1.0_00030102", "__substg1.0_00040102"})
    if (auto s = cfb.add_stream(*storage, name); !s) return std::move(s).take_error();
  return {};
}

// A deferred body goes into its stream a stretch at a time as it is decoded, never held whole.
FilledValue filled_body(CfbWriter& cfb, const MapiMessage& m) {
  return {mapi::tag::Body, m.stored_body_size, [&cfb, &m](EntryId stream) {
            Status appended;
            const bool whole = stream_stored_body(m, [&](std::string_view piece) {
              appended = cfb.append(stream, piece);
              return appended.ok();
            });
            if (!appended) return appended;
            return whole ? Status() : err("The message's text could not be decoded");
          }};
}

Status add_message(CfbWriter& cfb, EntryId storage, MapiMessage& m, Level level) {
  const FilledValue body = filled_body(cfb, m);
  if (auto s =
          add_properties(cfb, storage, message_properties(m), property_stream_header(level, &m),
                         false, m.stored_body_size > 0 ? &body : nullptr);
      !s)
    return s;
  for (uint32_t i = 0; i < m.recipients.size(); ++i)
    if (auto s = add_recipient(cfb, storage, m.recipients[i], i); !s) return s;
  for (uint32_t i = 0; i < m.attachments.size(); ++i)
    if (auto s = add_attachment(cfb, storage, m.attachments[i], i); !s) return s;
  if (level == Level::TopMessage) return add_named_property_mapping(cfb);
  return {};
}

// The message file of `message`, written into `file` (its streams stored beside it meanwhile).
Status write_message_file(const MessageFacts& message, PendingFile& file) {
  auto cfb = CfbWriter::create(file.dir());
  if (!cfb) return std::move(cfb).take_error();
  cfb->set_clsid(CfbWriter::kRoot, kMessageClsid);
  MapiMessage m = mapi_message_of(message, AttachmentBytes::Deferred);
  if (auto s = add_message(*cfb, CfbWriter::kRoot, m, Level::TopMessage); !s) return s;
  return cfb->write_to(file);
}

}  // namespace

std::unique_ptr<FormatWriter> make_msg_writer(WriterSettings settings) {
  // The bodies are read by the message file's writer from the message where they are needed.
  return make_message_files_writer(
      std::move(settings), ".msg",
      [](const std::string&, const MessageFacts& message, MessageFiles& files) {
        return files.add(
            [&message](PendingFile& file) { return write_message_file(message, file); });
      },
      MessageParts::Listing);
}

}  // namespace qo::converter
