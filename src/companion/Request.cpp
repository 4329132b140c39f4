/*
 * Turns the text of one request into a Request or throws RequestError; a partly filled Request is
 * never returned. ParseRequest trims and checks the raw text, converts it to ASCII XML and reads
 * that forward only through one Walker, which it hands to ReadDetails and ReadField. Both start on
 * an opening tag and return once the matching end tag is consumed, so the caller goes on with the
 * next sibling. Elements are accepted in any order within their parent, while unknown ones are
 * refused. Replaced characters are put back last, once everything is stored.
 */
#include "Request.h"

#include "WellFormed.h"
#include "protocol/AsciiXml.h"
#include "protocol/Vocabulary.h"

#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <climits>
#include <cwctype>
#include <string>

namespace tarven::companion {

namespace {

// Releases the COM object on every way out, including the exception that Fail throws. The address
// of p can serve as the out parameter of a creating call.
template <class T>
struct Releaser {
    T* p = nullptr;
    ~Releaser() {
        if (p) p->Release();
    }
};

using namespace xml;

constexpr wchar_t kRootClose[] = L"</TarvenNSE>";   // the end of <kRequest>
constexpr size_t kMaxFields = 100000;

// Just the four characters XML counts as white space, so a no-break space is not trimmed.
bool IsXmlSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

[[noreturn]] void Fail(const std::wstring& message) { throw RequestError(message); }

// Walks the reader with a budget: Wine's XmlLite hands out the last node of a cut-off document
// again and again instead of failing, so every read counts and the walk ends when the budget is
// spent. A well-formed document of n units has fewer than n nodes.
class Walker {
public:
    Walker(IXmlReader* reader, size_t budget) : m_reader(reader), m_budget(budget) {}

    // false at the end of the input.
    bool Next(XmlNodeType& type) {
        // Checked before the read, so a budget of n allows n calls, the one that finds the end
        // included.
        if (m_budget == 0) Fail(L"The request is cut off or malformed: it does not end.");
        --m_budget;
        type = XmlNodeType_None;
        const HRESULT hr = m_reader->Read(&type);
        // S_FALSE is a success code that marks the end of the input. It has to be tested before
        // the check for S_OK, which treats every other result as an error.
        if (hr == S_FALSE) return false;
        if (hr != S_OK) {
            wchar_t code[16];
            wsprintfW(code, L"0x%08X", static_cast<unsigned>(hr));
            Fail(std::wstring(L"The request is not well-formed XML (XmlLite error ") + code + L").");
        }
        return true;
    }
    std::wstring LocalName() {
        const wchar_t* name = nullptr;
        UINT length = 0;
        if (FAILED(m_reader->GetLocalName(&name, &length)) || !name) Fail(L"The request could not be read.");
        // Copied, because XmlLite's pointer holds only until the reader moves on.
        return std::wstring(name, length);
    }
    std::wstring Value() {
        const wchar_t* value = nullptr;
        UINT length = 0;
        if (FAILED(m_reader->GetValue(&value, &length)) || !value) Fail(L"The request could not be read.");
        return std::wstring(value, length);
    }
    bool IsEmpty() { return m_reader->IsEmptyElement() != FALSE; }
    void MoveToElement() { m_reader->MoveToElement(); }

private:
    IXmlReader* m_reader;
    size_t m_budget;
};

// The text content of a field element whose start tag the walker stands on.
std::wstring ReadField(Walker& walker, const std::wstring& name) {
    walker.MoveToElement();
    // A self-closing element yields no end node, so the loop below would run on into its parent's
    // content.
    if (walker.IsEmpty()) return {};
    std::wstring value;
    XmlNodeType type;
    while (walker.Next(type)) {
        switch (type) {
        case XmlNodeType_Text:
        case XmlNodeType_CDATA:
        case XmlNodeType_Whitespace:
            // One value may arrive in several nodes, so they are joined: text a, a CDATA section
            // holding & and text b give a&b.
            value += walker.Value();
            break;
        case XmlNodeType_Comment:
        case XmlNodeType_ProcessingInstruction:
            break;
        case XmlNodeType_EndElement:
            return value;
        case XmlNodeType_Element:
            Fail(L"The element <" + name + L"> of the request holds an element; it may hold only text.");
        default:
            Fail(L"The element <" + name + L"> of the request holds something other than text.");
        }
    }
    Fail(L"The request ends inside <" + name + L">.");
}

// Reads one Details element up to its end tag. Loc is required and must be PC or S3; the other
// fields stay unset when absent.
RequestDetails ReadDetails(Walker& walker) {
    RequestDetails details;
    // loc is not an optional, so this flag tells whether it was read.
    bool haveLoc = false;
    walker.MoveToElement();
    if (walker.IsEmpty()) Fail(L"A <Details> element of the request is empty; it needs a <Loc>.");
    XmlNodeType type;
    while (walker.Next(type)) {
        if (type == XmlNodeType_EndElement) {
            if (!haveLoc) Fail(L"A <Details> element of the request has no <Loc>.");
            return details;
        }
        if (type == XmlNodeType_Whitespace || type == XmlNodeType_Comment ||
            type == XmlNodeType_ProcessingInstruction)
            continue;
        if (type != XmlNodeType_Element) Fail(L"A <Details> element of the request holds text outside its fields.");
        const std::wstring name = walker.LocalName();
        // The optional marks a field as seen even when its text is empty: an empty Name sets the
        // slot to an empty string, and a second Name is then still refused.
        auto field = [&](std::optional<std::wstring>& slot) {
            if (slot) Fail(L"A <Details> element of the request has two <" + name + L"> elements.");
            slot = ReadField(walker, name);
        };
        if (name == kLoc) {
            if (haveLoc) Fail(L"A <Details> element of the request has two <Loc> elements.");
            details.loc = ReadField(walker, name);
            if (details.loc != kLocPC && details.loc != kLocS3)
                Fail(L"A <Loc> of the request is \"" + details.loc + L"\"; it must be PC or S3.");
            haveLoc = true;
        } else if (name == kFolder) {
            field(details.folder);
        } else if (name == kCurrentDir) {
            field(details.currentDir);
        } else if (name == kName) {
            field(details.name);
        } else {
            Fail(L"The request has an unknown element <" + name + L"> inside <Details>.");
        }
    }
    Fail(L"The request ends inside <Details>.");
}

}  // namespace

Request ParseRequest(const std::wstring& original) {
    // White space (and a stray byte-order mark) before the root is allowed by XML, but Wine's
    // XmlLite ends the document there, so it is taken off first.
    size_t begin = 0;
    while (begin < original.size() && (IsXmlSpace(original[begin]) || original[begin] == 0xFEFF)) ++begin;
    // A trailing zero is taken off with the white space, so text passed with its terminator is
    // accepted; a zero further inside is refused below.
    size_t end = original.size();
    while (end > begin && (IsXmlSpace(original[end - 1]) || original[end - 1] == L'\0')) --end;
    if (begin == end) Fail(L"The request is empty.");
    const std::wstring text = original.substr(begin, end - begin);
    if (text.find(L'\0') != std::wstring::npos) Fail(L"The request holds a zero character.");
    // Wine's XmlLite makes up the end elements a cut-off document lacks; a request whose root
    // was never closed in its own text is cut off.
    const size_t closeLength = sizeof(kRootClose) / sizeof(wchar_t) - 1;
    // The match is literal, over 12 characters, and the size test keeps the subtraction from
    // wrapping around. A space inside the closing tag or a comment after it is refused here.
    if (text.size() < closeLength || text.compare(text.size() - closeLength, closeLength, kRootClose) != 0)
        Fail(L"The request is cut off: it does not end with </TarvenNSE>.");

    // XmlLite reads the request as ASCII with references (see protocol/AsciiXml.h), as the extension
    // reads its answers.
    AsciiXml ascii;
    switch (ToAsciiXml(text, LoneSurrogates::Refuse, ascii)) {
    case AsciiXmlStatus::Ok:
        break;
    case AsciiXmlStatus::BrokenSurrogate:
        Fail(L"The request holds a broken UTF-16 surrogate.");
    case AsciiXmlStatus::CutCdata:
        Fail(L"The request is cut off inside a CDATA section.");
    }
    // Measured after the conversion, since references make the text longer and SHCreateMemStream
    // takes its length as a UINT.
    if (ascii.text.size() > UINT_MAX) Fail(L"The request is too large.");
    Releaser<IStream> stream;
    stream.p = SHCreateMemStream(reinterpret_cast<const BYTE*>(ascii.text.data()), static_cast<UINT>(ascii.text.size()));
    if (!stream.p) Fail(L"The companion ran out of memory reading the request.");
    Releaser<IXmlReader> reader;
    if (FAILED(CreateXmlReader(__uuidof(IXmlReader), reinterpret_cast<void**>(&reader.p), nullptr)))
        Fail(L"The companion could not start its XML reader.");
    // Set before the first Read; a document type declaration then makes Read fail, so a request
    // cannot declare entities.
    if (FAILED(reader.p->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit)))
        Fail(L"The companion could not switch off DTD processing.");
    Releaser<IUnknown> input;
    // FALSE makes utf-8 binding rather than a hint; ASCII bytes are valid UTF-8 as they stand.
    if (FAILED(CreateXmlReaderInputWithEncodingName(stream.p, nullptr, L"utf-8", FALSE, nullptr, &input.p)) ||
        FAILED(reader.p->SetInput(input.p)))
        Fail(L"The companion could not read the request.");

    // The budget counts the original text, not the longer ASCII form. The extra 8 leave room for
    // the read that reports the end.
    Walker walker(reader.p, text.size() + 8);
    Request request;
    bool haveRoot = false, rootClosed = false, haveCommand = false;
    XmlNodeType type;
    while (!haveRoot && walker.Next(type)) {
        if (type == XmlNodeType_XmlDeclaration || type == XmlNodeType_Comment ||
            type == XmlNodeType_ProcessingInstruction || type == XmlNodeType_Whitespace)
            continue;
        if (type != XmlNodeType_Element || walker.LocalName() != kRequest)
            Fail(L"The request does not begin with the element <TarvenNSE>.");
        walker.MoveToElement();
        if (walker.IsEmpty()) Fail(L"The request <TarvenNSE/> is empty.");
        haveRoot = true;
    }
    if (!haveRoot) Fail(L"The request has no <TarvenNSE> element.");

    while (!rootClosed && walker.Next(type)) {
        if (type == XmlNodeType_Whitespace || type == XmlNodeType_Comment ||
            type == XmlNodeType_ProcessingInstruction)
            continue;
        if (type == XmlNodeType_EndElement) {
            rootClosed = true;
            break;
        }
        if (type != XmlNodeType_Element) Fail(L"The request holds text outside its elements.");
        const std::wstring name = walker.LocalName();
        // With 99,998 Details read the sum is 100,000 and one more element passes; with 99,999 it
        // is 100,001 and any further element is refused, a Command too.
        if (request.details.size() + 2 > kMaxFields) Fail(L"The request has too many elements.");
        if (name == kCommand) {
            if (haveCommand) Fail(L"The request has two <Command> elements.");
            request.command = ReadField(walker, name);
            haveCommand = true;
        } else if (name == kDetails) {
            request.details.push_back(ReadDetails(walker));
        } else if (name == kMore) {
            if (request.more) Fail(L"The request has two <More> elements.");
            request.more = ReadField(walker, name);
        } else if (name == kOwner) {
            if (request.owner) Fail(L"The request has two <Owner> elements.");
            request.owner = ReadField(walker, name);
        } else {
            Fail(L"The request has an unknown element <" + name + L">.");
        }
    }
    if (!rootClosed) Fail(L"The request is cut off: <TarvenNSE> is not closed.");
    // Reads on until the input ends, so that content or an XML error after the root still refuses
    // the request.
    while (walker.Next(type)) {
        if (type != XmlNodeType_Whitespace && type != XmlNodeType_Comment &&
            type != XmlNodeType_ProcessingInstruction)
            Fail(L"The request goes on after </TarvenNSE>.");
    }
    if (!haveCommand) Fail(L"The request has no <Command>.");
    // Looks at the trimmed original rather than the ASCII form, in addition to XmlLite's own
    // checks; a non-empty answer is the reason for the refusal.
    if (const std::wstring why = WhyNotWellFormed(text); !why.empty()) Fail(L"The request is not well-formed XML: " + why + L".");
    // Needed only when the conversion replaced characters. The lambda skips unset fields, so an
    // absent field stays distinct from an empty one.
    if (ascii.standIns) {
        const auto restore = [](std::optional<std::wstring>& value) {
            if (value) RestoreStandIns(*value);
        };
        RestoreStandIns(request.command);
        restore(request.more);
        for (RequestDetails& details : request.details) {
            RestoreStandIns(details.loc);
            restore(details.folder);
            restore(details.currentDir);
            restore(details.name);
        }
    }
    return request;
}

}  // namespace tarven::companion
