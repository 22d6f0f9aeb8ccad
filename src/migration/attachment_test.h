// The test that excludes messages with attachments, made on a message's BODYSTRUCTURE.
#pragma once

#include <string>
#include <string_view>

namespace qo {

// Renders a raw BODYSTRUCTURE value (the parenthesised list as the server sent it) as lower-case
// text holding, for every part, its media type and subtype, its parameters and its disposition
// with the disposition's parameters (nested messages included). A value that does not parse is
// returned whole in lower case.
std::string render_body_structure(std::string_view raw);

// True when the rendered structure says "mixed" or "attachment": every multipart/mixed message and
// every part with an attachment disposition is taken as carrying attachments.
bool has_attachments(std::string_view raw_body_structure);

}  // namespace qo
