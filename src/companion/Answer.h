// The two answer shapes the extension reads: a listing page ("ListBucketResult") and a command
// answer ("Results"). The extension's reader walks nodes by position, so the shape is kept to
// what it understands: no declaration, nothing before the root, every field with text content or
// as an empty element, and never two empty elements in a row.
#pragma once

#include "Store.h"
#include "protocol/XmlText.h"

#include <string>
#include <vector>

namespace tarven::companion {

// Character data for an element of an answer (XmlTextForm::WellFormed): an answer quoting a
// hostile name is still a well-formed answer.
inline std::wstring XmlText(std::wstring_view value) { return tarven::XmlText(value, XmlTextForm::WellFormed); }

std::wstring ListingAnswer(const std::vector<Entry>& entries, int more);
std::wstring OkAnswer(const std::wstring& value);
// details must say what went wrong; an empty text is replaced, since the extension shows it as
// both the text and the caption of its message box. A very long text is cut to what a message
// box can show.
std::wstring RefusalAnswer(const std::wstring& details);

// The bytes written to the pipe: UTF-16LE without a byte-order mark. The extension ends an answer
// at the first read shorter than 1024 bytes, so a length that is a multiple of 1024 gets one
// trailing newline.
std::vector<unsigned char> FrameAnswer(const std::wstring& answer);

}  // namespace tarven::companion
