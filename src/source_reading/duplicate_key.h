// The key that decides whether a message was already taken earlier in the same run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qo {

// The value of the first header field named Message-ID (any case) in a raw header block, unfolded
// and with surrounding white space removed. None when there is no such field or its value is
// blank: a blank id identifies nothing.
std::optional<std::string> find_message_id(std::string_view header);

// The duplicate key of one message: its Message-ID when it has one, else its folder and UID
// (shown as "INBOX_4711"). The two kinds carry different leading tags, so a Message-ID can never
// equal a folder/UID key.
std::string duplicate_key(const std::optional<std::string>& message_id, std::string_view folder,
                          uint32_t uid);

}  // namespace qo
