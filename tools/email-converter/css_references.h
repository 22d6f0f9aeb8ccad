// What a piece of CSS refers to outside the message, read from its tokens the way a browser
// tokenizes CSS (escapes decoded, comments between tokens), not by searching the text, so spellings
// such as "u\rl(", "\75 rl(" or "URL(" are the same function they are to a browser.
#pragma once

#include <string_view>

namespace qo::converter {

// Whether `css` (a style sheet, or the declarations of a style attribute) refers to anything but a
// "data:" or "cid:" address (any case, leading blanks and control characters and inner tabs and
// line breaks ignored, as URL parsing ignores them). References are:
// - an @import rule, whatever it names;
// - url(...) in either form, quoted or not, also one a browser would refuse as malformed;
// - a quoted address directly inside src(), image(), image-set() or a vendor-prefixed image-set()
//   (e.g. -webkit-image-set()), and one given to a "src" descriptor (@font-face);
// - var(), env() or attr() inside those functions or a "src" descriptor, whose value is not known
//   here;
// - an expression() (old Internet Explorer).
// The CSS is read twice: once as a browser reads it, once with its comments removed first, as
// older engines read it, so "exp/**/ression(" and "ur/**/l(" count too. Function and at-rule names
// compare without regard to ASCII case.
bool css_refers_outside(std::string_view css);

}  // namespace qo::converter
