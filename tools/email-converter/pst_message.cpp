/*
 * Turns message facts into the PST writer's object tree. pst_message_of builds a MapiMessage with
 * attachment bytes deferred, then fill encodes every property list into the PstMessage's deques
 * and points the objects at them. A stored body and each attachment with a source get a
 * FilledValue instead of bytes. Its callback decodes and hands over the bytes only while the
 * writer writes them, so they are never held whole. Embedded messages recurse into the same
 * PstMessage, so every list and filled value of the nested objects is owned in one place.
 */
#include "pst_message.h"

namespace qo::converter {
namespace {

// Pairs each property's tag number with its value, keeping the list's order.
std::vector<pst::PropValue> values_of(const mapi::PropertyList& list) {
  std::vector<pst::PropValue> out;
  for (const auto& p : list.items()) out.push_back({p.tag.value(), p.value});
  return out;
}

// The attachment's bytes as a value filled while it is written, decoded a stretch at a time.
pst::FilledValue filled_data(const MapiAttachment& a, uint64_t size) {
  // The callback captures `a` by reference, so the attachment must outlive the returned value; the
  // size is declared before any byte is decoded.
  return {size, [&a](const pst::FilledValue::Put& put) -> Status {
            Status put_status;
            // The sink returns false as soon as `put` fails, which stops decoding. put_status is
            // checked first so the writer's own error wins over the generic decode error.
            bool whole = stream_attachment_data(a, [&](std::string_view piece) {
              put_status = put(piece);
              return put_status.ok();
            });
            if (!put_status) return put_status;
            if (!whole) return err("An attachment's bytes could not be decoded");
            return {};
          }};
}

// The deferred body as a value filled while it is written, decoded a stretch at a time.
pst::FilledValue filled_body(const MapiMessage& m) {
  // The same scheme as filled_data, for the body kept apart from the message; `m` is captured by
  // reference and must outlive the value.
  return {m.stored_body_size, [&m](const pst::FilledValue::Put& put) -> Status {
            Status put_status;
            const bool whole = stream_stored_body(m, [&](std::string_view piece) {
              put_status = put(piece);
              return put_status.ok();
            });
            if (!put_status) return put_status;
            if (!whole) return err("The message's text could not be decoded");
            return {};
          }};
}

void fill(pst::MessageObject& out, const MapiMessage& m, PstMessage& kept) {
  // Lists and filled values go into deques because a deque keeps earlier elements in place as it
  // grows, so the views and pointers taken into `kept` stay valid while more are added.
  out.properties = values_of(kept.lists.emplace_back(message_properties(m)));
  // Only a property tagged Body is pointed at the filled body; a list without one never gets the
  // body's bytes.
  if (m.stored_body_size > 0) {
    const pst::FilledValue& body = kept.filled.emplace_back(filled_body(m));
    for (auto& p : out.properties)
      if (p.tag == mapi::tag::Body.value()) p.filled = &body;
  }
  // Recipients are numbered by position, from 0.
  for (size_t i = 0; i < m.recipients.size(); ++i)
    out.recipients.push_back(values_of(
        kept.lists.emplace_back(recipient_properties(m.recipients[i], static_cast<uint32_t>(i)))));
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    const MapiAttachment& a = m.attachments[i];
    auto& stored = out.attachments.emplace_back();
    const auto number = static_cast<uint32_t>(i);
    // An attachment with a source is measured first so its property list can carry the size, then
    // its AttachDataBinary property is pointed at a value decoded while it is written.
    if (a.source) {
      const uint64_t size = attachment_data_size(a);
      stored.properties =
          values_of(kept.lists.emplace_back(attachment_properties(a, number, size)));
      const pst::FilledValue& data = kept.filled.emplace_back(filled_data(a, size));
      for (auto& p : stored.properties)
        if (p.tag == mapi::tag::AttachDataBinary.value()) p.filled = &data;
      continue;
    }
    // Other attachments get their list without a size; an embedded message is filled recursively
    // into the same `kept` storage.
    stored.properties = values_of(kept.lists.emplace_back(attachment_properties(a, number)));
    if (!a.embedded) continue;
    stored.message = std::make_unique<pst::MessageObject>();
    fill(*stored.message, *a.embedded, kept);
  }
}

}  // namespace

std::unique_ptr<PstMessage> pst_message_of(const MessageFacts& facts) {
  // The PstMessage lives on the heap so `mapi` keeps its address, which the filled values'
  // callbacks capture; fill must run after `mapi` is set.
  auto out = std::make_unique<PstMessage>();
  out->mapi = mapi_message_of(facts, AttachmentBytes::Deferred);
  fill(out->object, out->mapi, *out);
  return out;
}

}  // namespace qo::converter
