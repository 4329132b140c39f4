// Conversions between the companion's UTF-16 texts and the UTF-8 bytes S3 speaks.
#pragma once

#include <string>
#include <string_view>

namespace tarven::s3 {

// Strict: a lone surrogate (which no S3 key can hold) makes the conversion fail.
bool ToUtf8(std::wstring_view text, std::string* out);
// Invalid UTF-8 from a server becomes U+FFFD, never a failure.
std::wstring FromUtf8(std::string_view bytes);
// Only for texts that are ASCII by construction (header values, numbers, hex).
std::wstring Widen(std::string_view ascii);

std::string ToLowerAscii(std::string_view text);
std::string TrimAscii(std::string_view text);

// RFC 3986 percent-encoding as Signature Version 4 wants it: everything but A-Z a-z 0-9 - _ . ~
// is encoded, upper-case hex; '/' is kept when keepSlash.
std::string UriEncode(std::string_view bytes, bool keepSlash);
// Undoes percent-encoding (and '+' as a space when plusIsSpace); false on a malformed escape.
bool UriDecode(std::string_view text, bool plusIsSpace, std::string* out);

// XML character data: & < > " ' as entities.
std::string XmlEscape(std::string_view utf8);

}  // namespace tarven::s3
