// How deep an HTML5 parser will nest the elements of a text, told without building the tree: the
// guard that keeps hostile HTML away from the parser, whose time grows with the square of the
// nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qo {

// The deepest element of `html` (an element of the body's content at 1, its children at 2, ...),
// counted over the tags as the parser reads them: what a table implies around its cells, end tags
// that close nothing where they stand, comments, attribute values and the raw text of scripts and
// styles. Kept at or above the depth of the tree the parser builds; above it where the text
// leaves elements open that the parser closes of itself. Reading stops once the count passes
// `limit`.
size_t html_nesting(std::string_view html, size_t limit = SIZE_MAX);

}  // namespace qo
