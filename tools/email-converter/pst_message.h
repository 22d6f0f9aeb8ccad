// A message as the PST writer stores it: the property lists of the message, its recipients and
// attachments (attached messages nested), with the values they view. The bytes of the message's
// own attachments are not held: they are decoded from the message while they are written.
#pragma once

#include <deque>
#include <memory>

#include "mapi_message.h"
#include "message_facts.h"
#include "pst_store.h"

namespace qo::converter {

struct PstMessage {
  MapiMessage mapi;                      // the bytes binary values view
  std::deque<mapi::PropertyList> lists;  // the encoded values the objects view
  std::deque<pst::FilledValue> filled;   // the attachments' bytes, decoded as they are written
  pst::MessageObject object;
};

// Kept where it is made: the objects view into it and into `facts`, which must outlive it.
std::unique_ptr<PstMessage> pst_message_of(const MessageFacts& facts);

}  // namespace qo::converter
