#include "Answer.h"

#include "DirectoryStore.h"

#include <cstdint>
#include <cstring>

namespace tarven::companion {

namespace {

// Writes the fields of one element in order, keeping the reader's rule that two empty elements
// never follow each other: an empty field right after an empty one is left out, which reads the
// same (the field stays empty).
class FieldWriter {
public:
    explicit FieldWriter(std::wstring& out) : m_out(out) {}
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

size_t XmlTextUnits(const std::wstring& value) {
    // Every unit stays one unit (a replaced one becomes U+FFFD, a pair stays a pair) except the
    // four that become references.
    size_t units = value.size();
    for (const wchar_t c : value) {
        if (c == L'&' || c == L'\r') units += 4;
        else if (c == L'<' || c == L'>') units += 3;
    }
    return units;
}

namespace {

void AppendEntry(std::wstring& out, const Entry& entry) {
    out += L"<Entry>";
    FieldWriter fields(out);
    fields.Field(L"Name", entry.name);
    fields.Field(L"Size", entry.kind == EntryKind::File ? std::to_wstring(entry.size) : std::wstring());
    fields.Field(L"Folder", std::to_wstring(static_cast<int>(entry.kind)));
    fields.Field(L"LastModified", FormatS3Time(entry.lastModified));
    fields.Field(L"ETag", entry.etag);
    out += L"</Entry>";
}

}  // namespace

namespace {

// What FieldWriter writes, counted instead of written.
class FieldMeter {
public:
    void Field(size_t nameUnits, size_t valueUnits) {
        if (valueUnits == 0) {
            if (m_lastEmpty) return;
            m_units += nameUnits + 3;   // <Name/>
            m_lastEmpty = true;
            return;
        }
        m_units += 2 * nameUnits + 5 + valueUnits;   // <Name>value</Name>
        m_lastEmpty = false;
    }
    size_t Units() const { return m_units; }

private:
    size_t m_units = 0;
    bool m_lastEmpty = false;
};

size_t DecimalUnits(uint64_t value) {
    size_t units = 1;
    while (value >= 10) {
        value /= 10;
        ++units;
    }
    return units;
}

}  // namespace

size_t ListingEntryUnits(const Entry& entry) {
    // Counted, not written: the page cutter asks this of every entry of a listing.
    FieldMeter fields;
    fields.Field(4, XmlTextUnits(entry.name));
    fields.Field(4, entry.kind == EntryKind::File ? DecimalUnits(entry.size) : 0);
    const int kind = static_cast<int>(entry.kind);
    fields.Field(6, kind < 0 ? 1 + DecimalUnits(static_cast<uint64_t>(-static_cast<int64_t>(kind))) : DecimalUnits(static_cast<uint64_t>(kind)));
    fields.Field(12, S3TimeUnits(entry.lastModified));
    fields.Field(4, XmlTextUnits(entry.etag));
    return 7 + fields.Units() + 8;   // <Entry> ... </Entry>
}

size_t ListingOverheadUnits() { return ListingAnswer({}, 2147483647).size() + 1; }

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
    // Shown as a message box's caption and text: a few thousand characters are plenty, and the
    // answer must stay below what the extension's reader takes.
    constexpr size_t kLongest = 3000;
    if (text.size() > kLongest) text = text.substr(0, kLongest) + L"...";
    fields.Field(L"ErrorDetails", text);
    out += L"</Results>";
    return out;
}

std::vector<unsigned char> FrameAnswer(const std::wstring& answer) {
    std::wstring text = answer;
    if ((text.size() * sizeof(wchar_t)) % 1024 == 0) text += L'\n';
    std::vector<unsigned char> bytes(text.size() * sizeof(wchar_t));
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

}  // namespace tarven::companion
