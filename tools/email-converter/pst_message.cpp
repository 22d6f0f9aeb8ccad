#include "pst_message.h"

namespace qo::converter {
namespace {

std::vector<pst::PropValue> values_of(const mapi::PropertyList& list) {
  std::vector<pst::PropValue> out;
  for (const auto& p : list.items()) out.push_back({p.tag.value(), p.value});
  return out;
}

void fill(pst::MessageObject& out, const MapiMessage& m, std::deque<mapi::PropertyList>& lists) {
  out.properties = values_of(lists.emplace_back(message_properties(m)));
  for (size_t i = 0; i < m.recipients.size(); ++i)
    out.recipients.push_back(values_of(
        lists.emplace_back(recipient_properties(m.recipients[i], static_cast<uint32_t>(i)))));
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    const MapiAttachment& a = m.attachments[i];
    auto& stored = out.attachments.emplace_back();
    stored.properties =
        values_of(lists.emplace_back(attachment_properties(a, static_cast<uint32_t>(i))));
    if (!a.embedded) continue;
    stored.message = std::make_unique<pst::MessageObject>();
    fill(*stored.message, *a.embedded, lists);
  }
}

}  // namespace

std::unique_ptr<PstMessage> pst_message_of(const MessageFacts& facts) {
  auto out = std::make_unique<PstMessage>();
  out->mapi = mapi_message_of(facts);
  fill(out->object, out->mapi, out->lists);
  return out;
}

}  // namespace qo::converter
