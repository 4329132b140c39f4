// Character data of the request and answer texts (UTF-16), a value between an element's tags,
// and the tags.
#pragma once

#include <string>
#include <string_view>

namespace tarven {

enum class XmlTextForm {
    // & < > as the predefined entities, every other unit as it is: the requests. A request names
    // the user's items exactly; one holding a character XML cannot carry is refused by the
    // companion as malformed rather than read as another name.
    Exact,
    // As Exact, and besides: a carriage return as a character reference (a bare one would come
    // back as a line feed), and what XML cannot carry at all (the other control characters,
    // unpaired surrogates, U+FFFE and U+FFFF) as U+FFFD: the answers, so that an answer quoting
    // a hostile name is still an answer the extension can read.
    WellFormed,
};

void AppendXmlText(std::wstring& out, std::wstring_view value, XmlTextForm form);
// "<element>" and "</element>".
void AppendStartTag(std::wstring& out, const wchar_t* element);
void AppendEndTag(std::wstring& out, const wchar_t* element);
std::wstring XmlText(std::wstring_view value, XmlTextForm form);

}  // namespace tarven
