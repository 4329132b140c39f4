// The XML well-formedness rules a conforming parser applies, checked on the request's own UTF-16
// text. Wine's XmlLite lets some malformed documents through (an undefined entity reference
// reads as nothing and the request is carried out), so a request is refused on these rules
// whatever the reader says. Documents here carry no document type declaration: one is refused.
#pragma once

#include <string>

namespace tarven::companion {

// Empty when text is a well-formed XML document; otherwise what is wrong and where, as the end of
// a sentence ("an undefined entity reference &bogus; at character 34").
std::wstring WhyNotWellFormed(const std::wstring& text);

}  // namespace tarven::companion
