// Whether a message carries attachments, judged from its BODYSTRUCTURE: what the filter that
// leaves out messages with attachments asks.
#pragma once

#include <string_view>

namespace qo {

// True when a part's type, subtype, parameters or disposition (nested messages included) says
// "mixed" or "attachment", in any case: every multipart/mixed message and every part with an
// attachment disposition is taken as carrying attachments. `raw_body_structure` is the
// parenthesised list as the server sent it; a value that does not read as one is judged by its
// whole text.
bool has_attachments(std::string_view raw_body_structure);

}  // namespace qo
