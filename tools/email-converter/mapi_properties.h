// MAPI property tags the Outlook formats (PST, MSG) write, and the encoding of their values.
//
// A tag is a 16-bit property id and a 16-bit type; the 32-bit form is (id << 16) | type. Values
// are kept as the files store them: little-endian integers, FILETIME (100 ns since 1601-01-01 UTC)
// as 8 bytes, text as UTF-16LE without a terminator, binary as is.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "little_endian.h"

namespace qo::converter::mapi {

enum class PropType : uint16_t {
  Int32 = 0x0003,
  Boolean = 0x000B,
  Object = 0x000D,
  Time = 0x0040,
  Unicode = 0x001F,
  Binary = 0x0102,
};

struct PropTag {
  uint16_t id;
  PropType type;
  constexpr uint32_t value() const { return (uint32_t{id} << 16) | static_cast<uint16_t>(type); }
  friend constexpr bool operator==(PropTag, PropTag) = default;
};

// Whether values of `type` have a fixed size of at most 8 bytes (stored inline in property
// streams and heap entries) rather than a variable length.
constexpr bool is_fixed_size(PropType type) {
  return type == PropType::Int32 || type == PropType::Boolean || type == PropType::Time;
}

namespace tag {
// Message
inline constexpr PropTag MessageClass{0x001A, PropType::Unicode};
inline constexpr PropTag Subject{0x0037, PropType::Unicode};
inline constexpr PropTag SubjectPrefix{0x003D, PropType::Unicode};
inline constexpr PropTag NormalizedSubject{0x0E1D, PropType::Unicode};
inline constexpr PropTag ConversationTopic{0x0070, PropType::Unicode};
inline constexpr PropTag ClientSubmitTime{0x0039, PropType::Time};
inline constexpr PropTag MessageDeliveryTime{0x0E06, PropType::Time};
inline constexpr PropTag CreationTime{0x3007, PropType::Time};
inline constexpr PropTag LastModificationTime{0x3008, PropType::Time};
inline constexpr PropTag SentRepresentingName{0x0042, PropType::Unicode};
inline constexpr PropTag SentRepresentingAddressType{0x0064, PropType::Unicode};
inline constexpr PropTag SentRepresentingEmailAddress{0x0065, PropType::Unicode};
inline constexpr PropTag SentRepresentingSmtpAddress{0x5D02, PropType::Unicode};
inline constexpr PropTag SenderName{0x0C1A, PropType::Unicode};
inline constexpr PropTag SenderAddressType{0x0C1E, PropType::Unicode};
inline constexpr PropTag SenderEmailAddress{0x0C1F, PropType::Unicode};
inline constexpr PropTag SenderSmtpAddress{0x5D01, PropType::Unicode};
inline constexpr PropTag DisplayTo{0x0E04, PropType::Unicode};
inline constexpr PropTag DisplayCc{0x0E03, PropType::Unicode};
inline constexpr PropTag DisplayBcc{0x0E02, PropType::Unicode};
inline constexpr PropTag MessageFlags{0x0E07, PropType::Int32};
inline constexpr PropTag MessageSize{0x0E08, PropType::Int32};
inline constexpr PropTag HasAttachments{0x0E1B, PropType::Boolean};
inline constexpr PropTag Body{0x1000, PropType::Unicode};
inline constexpr PropTag Html{0x1013, PropType::Binary};
inline constexpr PropTag InternetCodepage{0x3FDE, PropType::Int32};
inline constexpr PropTag InternetMessageId{0x1035, PropType::Unicode};
inline constexpr PropTag TransportMessageHeaders{0x007D, PropType::Unicode};
inline constexpr PropTag StoreSupportMask{0x340D, PropType::Int32};
// Recipient
inline constexpr PropTag RecipientType{0x0C15, PropType::Int32};
inline constexpr PropTag DisplayName{0x3001, PropType::Unicode};
inline constexpr PropTag AddressType{0x3002, PropType::Unicode};
inline constexpr PropTag EmailAddress{0x3003, PropType::Unicode};
inline constexpr PropTag SmtpAddress{0x39FE, PropType::Unicode};
inline constexpr PropTag RecipientDisplayName{0x5FF6, PropType::Unicode};
inline constexpr PropTag Rowid{0x3000, PropType::Int32};
inline constexpr PropTag ObjectType{0x0FFE, PropType::Int32};
inline constexpr PropTag DisplayType{0x3900, PropType::Int32};
// Attachment
inline constexpr PropTag AttachNumber{0x0E21, PropType::Int32};
inline constexpr PropTag AttachSize{0x0E20, PropType::Int32};
inline constexpr PropTag AttachMethod{0x3705, PropType::Int32};
inline constexpr PropTag AttachFilename{0x3704, PropType::Unicode};
inline constexpr PropTag AttachLongFilename{0x3707, PropType::Unicode};
inline constexpr PropTag AttachExtension{0x3703, PropType::Unicode};
inline constexpr PropTag AttachMimeTag{0x370E, PropType::Unicode};
inline constexpr PropTag AttachContentId{0x3712, PropType::Unicode};
inline constexpr PropTag AttachDataBinary{0x3701, PropType::Binary};
inline constexpr PropTag AttachDataObject{0x3701, PropType::Object};
inline constexpr PropTag AttachmentHidden{0x7FFE, PropType::Boolean};
inline constexpr PropTag RenderingPosition{0x370B, PropType::Int32};
}  // namespace tag

// Values of some properties.
inline constexpr int32_t kRecipientTo = 1, kRecipientCc = 2, kRecipientBcc = 3;
inline constexpr int32_t kAttachByValue = 1, kAttachEmbeddedMessage = 5;
inline constexpr int32_t kObjectMailUser = 6, kObjectAttachment = 7;
inline constexpr int32_t kMessageFlagRead = 0x01, kMessageFlagHasAttach = 0x10;
inline constexpr int32_t kCodepageUtf8 = 65001;
// Unicode strings are stored; HTML and RTF bodies are kept; the store is a Unicode store.
inline constexpr int32_t kStoreSupportMask = 0x00040000 | 0x00010000 | 0x00000800;

// One property value as stored (see the top of this file). `value` stays valid as long as the
// PropertyList it came from and, for binary values added by view, the bytes it views.
struct Property {
  PropTag tag;
  std::string_view value;
};

// The properties of one object (a message, a recipient, an attachment) in the order added.
class PropertyList {
 public:
  void add_int32(PropTag tag, int32_t value);
  void add_bool(PropTag tag, bool value);
  void add_time(PropTag tag, std::time_t when);
  // UTF-8 text, stored as UTF-16LE; an empty text is not added.
  void add_text(PropTag tag, std::string_view utf8);
  // A variable-size value left empty here, which the writer fills as it stores it.
  void add_to_fill(PropTag tag);
  // Binary bytes viewed, not copied: they must outlive the list.
  void add_binary_view(PropTag tag, std::string_view bytes);

  const std::vector<Property>& items() const { return items_; }
  // The property with `tag`, or null.
  const Property* find(PropTag tag) const;

 private:
  void add_owned(PropTag tag, std::string bytes);

  std::deque<std::string> owned_;  // a deque: growing it keeps earlier values where they are
  std::vector<Property> items_;
};

// `utf8` as UTF-16LE (ill-formed UTF-8, and NUL, which ends a stored text, are read as U+FFFD).
std::string utf16le(std::string_view utf8);
// UTF-16LE bytes back to UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string utf8_from_utf16le(std::string_view utf16);

// `when` (seconds since 1970 UTC) as a FILETIME.
uint64_t filetime(std::time_t when);

using converter::append_le;

}  // namespace qo::converter::mapi
