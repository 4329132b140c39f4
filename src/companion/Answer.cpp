#include "Answer.h"

#include "DirectoryStore.h"
#include "protocol/Vocabulary.h"

#include <cstring>

namespace tarven::companion {

namespace {

using namespace xml;

// Writes the fields of one element in order, keeping the reader's rule that two empty elements
// never follow each other: an empty field right after an empty one is left out, which reads the
// same (the field stays empty).
class FieldWriter {
public:
    explicit FieldWriter(std::wstring& out) : m_out(out) {}
    void Field(const wchar_t* name, std::wstring_view value) {
        if (value.empty()) {
            if (m_lastEmpty) return;
            m_out += L'<';
            m_out += name;
            m_out += L"/>";
            m_lastEmpty = true;
            return;
        }
        AppendStartTag(m_out, name);
        AppendXmlText(m_out, value, XmlTextForm::WellFormed);
        AppendEndTag(m_out, name);
        m_lastEmpty = false;
    }

private:
    std::wstring& m_out;
    bool m_lastEmpty = false;
};

void AppendEntry(std::wstring& out, const Entry& entry) {
    AppendStartTag(out, kEntry);
    FieldWriter fields(out);
    fields.Field(kName, entry.name);
    fields.Field(kSize, entry.kind == EntryKind::File ? std::to_wstring(entry.size) : std::wstring());
    fields.Field(kFolder, std::to_wstring(static_cast<int>(entry.kind)));
    fields.Field(kLastModified, FormatS3Time(entry.lastModified));
    fields.Field(kETag, entry.etag);
    AppendEndTag(out, kEntry);
}

}  // namespace

std::wstring ListingAnswer(const std::vector<Entry>& entries, int more) {
    std::wstring out;
    AppendStartTag(out, kListing);
    AppendStartTag(out, kContents);
    for (const Entry& entry : entries) {
        AppendEntry(out, entry);
    }
    AppendStartTag(out, kMore);
    out += std::to_wstring(more);
    AppendEndTag(out, kMore);
    AppendEndTag(out, kContents);
    AppendEndTag(out, kListing);
    return out;
}

std::wstring OkAnswer(const std::wstring& value) {
    std::wstring out;
    AppendStartTag(out, kResults);
    FieldWriter fields(out);
    fields.Field(kSummary, kSummaryOk);
    fields.Field(kValue, value);
    AppendEndTag(out, kResults);
    return out;
}

std::wstring RefusalAnswer(const std::wstring& details) {
    std::wstring out;
    AppendStartTag(out, kResults);
    FieldWriter fields(out);
    fields.Field(kSummary, kSummaryFailed);
    std::wstring text = details.empty() ? std::wstring(L"The companion could not carry out the request.") : details;
    // Shown as a message box's caption and text: a few thousand characters are plenty.
    constexpr size_t kLongest = 3000;
    if (text.size() > kLongest) text = text.substr(0, kLongest) + L"...";
    fields.Field(kErrorDetails, text);
    AppendEndTag(out, kResults);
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
