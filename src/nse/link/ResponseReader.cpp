#include "link/ResponseReader.h"

#include "protocol/AsciiXml.h"
#include "protocol/Vocabulary.h"

#include <climits>
#include <cstring>
#include <cwctype>

namespace tarven {

using namespace xml;   // the element names

namespace {

constexpr char kReadFailed[] = "XML: Read Failed";
constexpr char kUnexpectedEnd[] = "XML: unexpected end reached";
constexpr char kEndElementName[] = "XML fail 2 in GetLocaName";
constexpr char kNoGlobalHandle[] = "Error Obtaining Global Handle";
constexpr char kNoReader[] = "Error creating xml reader";
constexpr char kNoInput[] = "Error setting input for reader";

// True when the text, less trailing white space and zero units, ends in the given end tag.
// Wine's XmlLite makes up the missing end elements of a cut-off document at the end of its
// input, where Windows reports a failure; an answer whose root element was closed only that way
// is cut off and is treated as the failure it is.
bool EndsWithTag(const wchar_t* text, size_t length, const wchar_t* tag) {
    if (!text) return false;
    while (length > 0 && (text[length - 1] == L'\0' || std::iswspace(text[length - 1]))) --length;
    const size_t tagLength = std::wcslen(tag);
    return length >= tagLength && std::wmemcmp(text + length - tagLength, tag, tagLength) == 0;
}

}  // namespace

int ResponseReader::ParsePagingValue(const std::wstring& text) noexcept {
    size_t i = 0;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

namespace {

// True when some text between markup holds more characters (a reference counted as one) than
// any field of an answer: names are at most 1024 characters, the companion's refusals about
// 3000. Wine's XmlLite wrote past its buffer while resolving the references of such a text
// (15,000 units with 700 references and 660 characters beyond ASCII, found by the fuzzer under
// Wine's heap checking); the companion never sends one, so it is refused before the reader sees it.
bool HasOverlongText(const wchar_t* text, size_t length) noexcept {
    constexpr size_t kLongestText = 4096;
    size_t run = 0;
    bool inMarkup = false;
    for (size_t i = 0; i < length; ++i) {
        const wchar_t c = text[i];
        if (c == L'<') {
            inMarkup = true;
            run = 0;
        } else if (c == L'>') {
            inMarkup = false;
        } else if (!inMarkup) {
            if (c == L'&') {
                // The reference as one character: up to its ';', if that is near.
                for (size_t j = i + 1; j < length && j <= i + 12; ++j) {
                    if (text[j] == L';') {
                        i = j;
                        break;
                    }
                }
            }
            if (++run > kLongestText) return true;
        }
    }
    return false;
}

}  // namespace

HRESULT ResponseReader::Setup(const wchar_t* text, size_t length, Cursor& cursor,
                              const char** failure) {
    *failure = nullptr;
    if (!text) length = 0;
    if (HasOverlongText(text, length)) {
        *failure = kReadFailed;
        return -1;
    }
    // XmlLite reads the answer as ASCII with references (see protocol/AsciiXml.h): Wine's reads UTF-16
    // only up to about 8000 units, a tenth of a full listing page.
    AsciiXml ascii;
    if (ToAsciiXml(std::wstring_view(text ? text : L"", length), LoneSurrogates::Keep, ascii) != AsciiXmlStatus::Ok) {
        // Only an unclosed CDATA section is refused, which no reader reads either.
        *failure = kReadFailed;
        return -1;
    }
    // The block belongs to the stream from step 4 on: the stream frees it when released.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, ascii.text.size() + 1);
    if (!block) {
        *failure = kNoGlobalHandle;
        return -1;
    }
    auto* bytes = static_cast<char*>(GlobalLock(block));
    if (!bytes) {
        GlobalFree(block);
        return E_UNEXPECTED;
    }
    if (!ascii.text.empty()) std::memcpy(bytes, ascii.text.data(), ascii.text.size());
    bytes[ascii.text.size()] = '\0';
    GlobalUnlock(block);

    com_ptr<IStream> stream;
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, stream.put()))) {
        GlobalFree(block);
        *failure = kNoGlobalHandle;
        return -1;
    }
    if (FAILED(CreateXmlReader(__uuidof(IXmlReader), cursor.reader.put_void(), nullptr))) {
        *failure = kNoReader;
        return -1;
    }
    // The encoding is binding, not a hint: the converted answer is ASCII whatever it claims.
    com_ptr<IUnknown> input;
    if (FAILED(CreateXmlReaderInputWithEncodingName(stream.get(), nullptr, L"utf-8", FALSE,
                                                     nullptr, input.put()))) {
        cursor.reader.reset();
        return -1;
    }
    if (FAILED(cursor.reader->SetInput(input.get()))) {
        cursor.reader.reset();
        *failure = kNoInput;
        return -1;
    }
    cursor.standIns = ascii.standIns;
    cursor.readsLeft = length + 8;
    return 0;
}

// ---- the five primitives -------------------------------------------------------------------

HRESULT ResponseReader::ReadOne(XmlNodeType* type) {
    *type = XmlNodeType_None;
    if (m_cursor.readsLeft == 0) return E_FAIL;
    --m_cursor.readsLeft;
    return m_cursor.reader->Read(type);
}

void ResponseReader::ReadNode() {
    for (;;) {
        XmlNodeType type = XmlNodeType_None;
        m_cursor.lastStatus = ReadOne(&type);
        m_cursor.nodeType = type;
        // S_FALSE is the reader's end of input: for an answer that is still open, a failure.
        if (m_cursor.lastStatus != S_OK) throw XmlReadError(kReadFailed);
        if (type == XmlNodeType_None) throw XmlReadError(kUnexpectedEnd);
        if (type != XmlNodeType_Whitespace) return;
    }
}

bool ResponseReader::FetchLocalName() {
    const wchar_t* name = nullptr;
    UINT length = 0;
    if (FAILED(m_cursor.reader->GetLocalName(&name, &length)) || !name) return false;
    m_currentName.assign(name, length);
    return true;
}

bool ResponseReader::ReadElement() {
    ReadNode();
    if (m_cursor.nodeType == XmlNodeType_Element) {
        m_cursor.reader->MoveToElement();
        // An empty element is passed over as if absent, once: an empty element right after it
        // is not.
        if (m_cursor.reader->IsEmptyElement()) ReadNode();
    }
    if (m_cursor.nodeType == XmlNodeType_Element || m_cursor.nodeType == XmlNodeType_EndElement)
        return FetchLocalName();
    // Text, CDATA, comments and the like: the current name keeps naming the element whose
    // content is being read.
    return false;
}

void ResponseReader::ReadValue() {
    const wchar_t* value = nullptr;
    UINT length = 0;
    if (FAILED(m_cursor.reader->GetValue(&value, &length)) || !value) return;
    m_currentValue.assign(value, length);
    if (m_cursor.standIns) RestoreStandIns(m_currentValue);
}

void ResponseReader::ReadEndElement() {
    XmlNodeType type = XmlNodeType_None;
    m_cursor.lastStatus = ReadOne(&type);
    m_cursor.nodeType = type;
    if (m_cursor.lastStatus != S_OK) return;
    if (type != XmlNodeType_EndElement) {
        FetchLocalName();
        ReadValue();
        return;
    }
    if (!FetchLocalName()) throw XmlReadError(kEndElementName);
}

bool ResponseReader::IsEndElementNamed(const wchar_t* name) const {
    return m_cursor.nodeType == XmlNodeType_EndElement && m_currentName == name;
}

// ---- the three walks -----------------------------------------------------------------------

void ResponseReader::ParseListing(ListingPage& page) {
    ReadElement();
    if (m_currentName != kListing) return;
    ReadElement();
    if (m_currentName != kContents) return;
    ReadElement();
    if (m_cursor.nodeType == XmlNodeType_None) return;
    for (;;) {
        if (m_currentName == kEntry) {
            ResponseReader entry(m_cursor);
            ItemRecord record;
            entry.ParseEntry(record);
            page.Items.push_back(std::move(record));
        } else if (m_currentName == kMore) {
            ReadElement();
            ReadValue();
            page.More = ParsePagingValue(m_currentValue);
            ReadEndElement();
        }
        ReadElement();
        ReadValue();
        if (IsEndElementNamed(kContents)) {
            ReadElement();
            ReadValue();
        }
        if (IsEndElementNamed(kListing) || m_cursor.nodeType == XmlNodeType_None) return;
    }
}

void ResponseReader::ParseEntry(ItemRecord& record) {
    ReadElement();
    if (IsEndElementNamed(kContents) || m_cursor.nodeType == XmlNodeType_None) return;
    for (;;) {
        ReadElement();
        ReadValue();
        if (m_currentName == kName) record.Name = m_currentValue;
        else if (m_currentName == kSize) record.Size = m_currentValue;
        else if (m_currentName == kFolder) record.Folder = m_currentValue;
        else if (m_currentName == kLastModified) record.LastModified = m_currentValue;
        else if (m_currentName == kETag) record.ETag = m_currentValue;
        ReadEndElement();
        ReadElement();
        ReadValue();
        if (IsEndElementNamed(kEntry) || m_cursor.nodeType == XmlNodeType_None) return;
    }
}

void ResponseReader::ParseResults(CommandResult& result) {
    ReadElement();
    if (m_currentName != kResults) return;
    ReadElement();
    if (m_cursor.nodeType == XmlNodeType_None) return;
    for (;;) {
        ReadElement();
        ReadValue();
        if (m_currentName == kSummary) result.Summary = m_currentValue;
        else if (m_currentName == kErrorDetails) result.ErrorDetails = m_currentValue;
        else if (m_currentName == kValue) result.Value = m_currentValue;
        ReadEndElement();
        ReadElement();
        ReadValue();
        if (IsEndElementNamed(kResults) || m_cursor.nodeType == XmlNodeType_None) return;
    }
}

// ---- entry points --------------------------------------------------------------------------

ListingPage ResponseReader::ReadListingPage(const wchar_t* text, size_t length) {
    Cursor cursor;
    const char* failure = nullptr;
    // Without a usable reader there is nothing to read: treated like a reader failure.
    if (Setup(text, length, cursor, &failure) != 0) return ListingPage{};
    ListingPage page;
    try {
        ResponseReader reader(cursor);
        reader.ParseListing(page);
        if (reader.IsEndElementNamed(kListing) && !EndsWithTag(text, length, L"</ListBucketResult>"))
            throw XmlReadError(kReadFailed);
    } catch (const XmlReadError&) {
        return ListingPage{};
    }
    return page;
}

CommandResult ResponseReader::ReadCommandResult(const wchar_t* text, size_t length) {
    Cursor cursor;
    const char* failure = nullptr;
    if (Setup(text, length, cursor, &failure) != 0)
        throw XmlReadError(failure ? failure : kReadFailed);
    CommandResult result;
    ResponseReader reader(cursor);
    reader.ParseResults(result);
    if (reader.IsEndElementNamed(kResults) && !EndsWithTag(text, length, L"</Results>"))
        throw XmlReadError(kReadFailed);
    return result;
}

}  // namespace tarven
