/*
 * Builds the XML text of listing pages and command answers and turns the finished text into the
 * bytes to be sent. Element fields go through one writer per element, which applies the
 * empty-element rule and escapes the values. Element names and fixed tags are appended as they
 * stand, so only values may hold arbitrary text. Framing comes last, because its length test has
 * to see the complete answer.
 */
#include "Answer.h"

#include "DirectoryStore.h"

#include <cstring>

namespace tarven::companion {

namespace {

// Writes the fields of one element in order, keeping the reader's rule that two empty elements
// never follow each other: an empty field right after an empty one is left out, which reads the
// same (the field stays empty).
class FieldWriter {
public:
    explicit FieldWriter(std::wstring& out) : m_out(out) {}
    // The empty flag covers only neighbouring fields of one writer: with A, B and C all empty,
    // only A is written, as <A/>, and a later non-empty D clears the flag again.
    void Field(const wchar_t* name, const std::wstring& value) {
        if (value.empty()) {
            if (m_lastEmpty) return;
            m_out += L'<';
            m_out += name;
            m_out += L"/>";
            m_lastEmpty = true;
            return;
        }
        m_out += L'<';
        m_out += name;
        m_out += L'>';
        AppendXmlText(m_out, value);
        m_out += L"</";
        m_out += name;
        m_out += L'>';
        m_lastEmpty = false;
    }

private:
    std::wstring& m_out;
    bool m_lastEmpty = false;
};

}  // namespace

void AppendXmlText(std::wstring& out, const std::wstring& value) {
    for (size_t i = 0; i < value.size(); ++i) {
        const wchar_t c = value[i];
        if (c == L'&') out += L"&amp;";
        else if (c == L'<') out += L"&lt;";
        else if (c == L'>') out += L"&gt;";
        else if (c == L'\r') out += L"&#13;";
        else if (c == L'\t' || c == L'\n') out += c;
        else if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) out += L'\xFFFD';
        else if (c >= 0xD800 && c < 0xDC00) {
            // A high surrogate passes only together with the low one after it, and the extra
            // increment keeps that low half from being seen again as unpaired.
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

std::wstring XmlText(const std::wstring& value) {
    std::wstring out;
    out.reserve(value.size());
    AppendXmlText(out, value);
    return out;
}

namespace {

void AppendEntry(std::wstring& out, const Entry& entry) {
    out += L"<Entry>";
    FieldWriter fields(out);
    fields.Field(L"Name", entry.name);
    // Anything but a file gets an empty Size, which differs from a file of zero bytes, written as
    // 0. Folder is a number and never empty, so it ends a run of empty fields.
    fields.Field(L"Size", entry.kind == EntryKind::File ? std::to_wstring(entry.size) : std::wstring());
    fields.Field(L"Folder", std::to_wstring(static_cast<int>(entry.kind)));
    fields.Field(L"LastModified", FormatS3Time(entry.lastModified));
    fields.Field(L"ETag", entry.etag);
    out += L"</Entry>";
}

}  // namespace

std::wstring ListingAnswer(const std::vector<Entry>& entries, int more) {
    std::wstring out = L"<ListBucketResult><Contents>";
    for (const Entry& entry : entries) {
        AppendEntry(out, entry);
    }
    out += L"<More>" + std::to_wstring(more) + L"</More></Contents></ListBucketResult>";
    return out;
}

std::wstring OkAnswer(const std::wstring& value) {
    std::wstring out = L"<Results>";
    FieldWriter fields(out);
    fields.Field(L"Summary", L"ok");
    fields.Field(L"Value", value);
    out += L"</Results>";
    return out;
}

std::wstring RefusalAnswer(const std::wstring& details) {
    std::wstring out = L"<Results>";
    FieldWriter fields(out);
    fields.Field(L"Summary", L"failed");
    std::wstring text = details.empty() ? std::wstring(L"The companion could not carry out the request.") : details;
    // Shown as a message box's caption and text: a few thousand characters are plenty.
    constexpr size_t kLongest = 3000;
    // The cut counts UTF-16 units before escaping, so 3001 units become 3000 plus the dots. A
    // surrogate pair split here ends in U+FFFD when the field is written.
    if (text.size() > kLongest) text = text.substr(0, kLongest) + L"...";
    fields.Field(L"ErrorDetails", text);
    out += L"</Results>";
    return out;
}

std::vector<unsigned char> FrameAnswer(const std::wstring& answer) {
    std::wstring text = answer;
    // With two-byte characters, 512 of them make exactly 1024 bytes and become 1026. An empty
    // answer also meets the test and is sent as a lone newline.
    if ((text.size() * sizeof(wchar_t)) % 1024 == 0) text += L'\n';
    std::vector<unsigned char> bytes(text.size() * sizeof(wchar_t));
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

}  // namespace tarven::companion
