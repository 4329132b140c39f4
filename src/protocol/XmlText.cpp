/*
 * Escapes text into XML character data and writes an element's tags; XmlText does the same into a
 * new string, while tag names are copied unescaped and must already be valid XML names.
 */
#include "protocol/XmlText.h"

namespace tarven {

void AppendXmlText(std::wstring& out, std::wstring_view value, XmlTextForm form) {
    const bool wellFormed = form == XmlTextForm::WellFormed;
    for (size_t i = 0; i < value.size(); ++i) {
        const wchar_t c = value[i];
        if (c == L'&') out += L"&amp;";
        else if (c == L'<') out += L"&lt;";
        else if (c == L'>') out += L"&gt;";
        else if (!wellFormed) out += c;
        else if (c == L'\r') out += L"&#13;";
        else if (c == L'\t' || c == L'\n') out += c;
        else if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) out += L'\xFFFD';
        else if (c >= 0xD800 && c < 0xDC00) {
            // A pair such as D83D DE00 is copied whole, and ++i steps past its low half. A high
            // half without one becomes U+FFFD, and the unit after it is judged by itself.
            if (i + 1 < value.size() && value[i + 1] >= 0xDC00 && value[i + 1] < 0xE000) {
                out += c;
                out += value[++i];
            } else {
                out += L'\xFFFD';
            }
        } else if (c >= 0xDC00 && c < 0xE000) out += L'\xFFFD';
        else out += c;
    }
}

void AppendStartTag(std::wstring& out, const wchar_t* element) {
    out += L'<';
    out += element;
    out += L'>';
}

void AppendEndTag(std::wstring& out, const wchar_t* element) {
    out += L"</";
    out += element;
    out += L'>';
}

std::wstring XmlText(std::wstring_view value, XmlTextForm form) {
    std::wstring out;
    out.reserve(value.size());
    AppendXmlText(out, value, form);
    return out;
}

}  // namespace tarven
