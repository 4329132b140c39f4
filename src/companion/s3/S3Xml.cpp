#include "S3Xml.h"

#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <new>

namespace tarven::s3 {

const XmlElement* XmlElement::Child(std::wstring_view childName) const {
    for (const auto& c : children)
        if (c.name == childName) return &c;
    return nullptr;
}

std::vector<const XmlElement*> XmlElement::Children(std::wstring_view childName) const {
    std::vector<const XmlElement*> out;
    for (const auto& c : children)
        if (c.name == childName) out.push_back(&c);
    return out;
}

std::wstring XmlElement::ChildText(std::wstring_view childName) const {
    const XmlElement* c = Child(childName);
    return c ? c->text : std::wstring();
}

namespace {

template <class T>
struct Releaser {
    T* p = nullptr;
    ~Releaser() {
        if (p) p->Release();
    }
};

constexpr UINT kMaxDepth = 64;

Status Malformed(const std::wstring& why) { return Status::Fail(L"MalformedAnswer", L"the server's answer " + why); }

// Wine's XmlLite ends the document at white space between the XML declaration and the root
// element (and S3 puts a line break there), so the prolog is passed over here and XmlLite sees
// the root element first. Only a declaration, comments-free prolog and white space are skipped.
std::string_view SkipProlog(std::string_view s) {
    if (s.size() >= 3 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.remove_prefix(3);
    auto skipBlank = [&s] {
        while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\n')) s.remove_prefix(1);
    };
    skipBlank();
    if (s.compare(0, 5, "<?xml") == 0) {
        const size_t end = s.find("?>");
        if (end == std::string_view::npos) return {};
        s.remove_prefix(end + 2);
        skipBlank();
    }
    return s;
}

}  // namespace

Status ParseXml(std::string_view utf8, XmlElement* root) noexcept try {
    *root = XmlElement{};
    const std::string_view body = SkipProlog(utf8);
    if (body.empty()) return Malformed(L"is empty where an XML document was expected");
    if (body.size() > (256u << 20)) return Malformed(L"is too large");

    // On a document cut off after an end tag, Wine's reader repeats that end tag until the
    // elements still open look closed. Inside a wrapper of our own, a cut-off answer can never
    // look whole: its last end tag is ours and closes only what the answer closed itself.
    static const char kOpen[] = "<tarven-answer>", kClose[] = "</tarven-answer>";
    std::string wrapped;
    wrapped.reserve(body.size() + sizeof kOpen + sizeof kClose);
    wrapped.append(kOpen).append(body).append(kClose);

    Releaser<IStream> stream{SHCreateMemStream(reinterpret_cast<const BYTE*>(wrapped.data()), static_cast<UINT>(wrapped.size()))};
    if (!stream.p) return Status::Fail(L"OutOfMemory", L"out of memory reading the server's answer");
    Releaser<IXmlReader> reader;
    if (FAILED(CreateXmlReader(__uuidof(IXmlReader), reinterpret_cast<void**>(&reader.p), nullptr)))
        return Status::Fail(L"InternalError", L"XmlLite is not available");
    reader.p->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    reader.p->SetProperty(XmlReaderProperty_MaxElementDepth, kMaxDepth + 1);
    Releaser<IUnknown> input;
    if (FAILED(CreateXmlReaderInputWithEncodingName(stream.p, nullptr, L"utf-8", FALSE, nullptr, &input.p)) ||
        FAILED(reader.p->SetInput(input.p)))
        return Status::Fail(L"InternalError", L"XmlLite would not take the answer");

    XmlElement wrapper;
    std::vector<XmlElement*> open;
    bool wrapperSeen = false, wrapperClosed = false;
    // Every node consumes at least one byte of input, so a reader that keeps going past this
    // many nodes is repeating itself.
    const size_t maxReads = wrapped.size() + 8;
    for (size_t reads = 0; !wrapperClosed; ++reads) {
        if (reads > maxReads) return Malformed(L"does not end");
        XmlNodeType type = XmlNodeType_None;
        const HRESULT hr = reader.p->Read(&type);
        if (hr == S_FALSE) break;
        if (FAILED(hr)) return Malformed(L"is not well-formed XML");
        switch (type) {
            case XmlNodeType_Element: {
                const wchar_t* name = nullptr;
                UINT length = 0;
                if (FAILED(reader.p->GetLocalName(&name, &length))) return Malformed(L"has an unreadable element");
                XmlElement* element;
                if (!wrapperSeen) {
                    wrapperSeen = true;
                    element = &wrapper;
                } else {
                    if (open.empty()) return Malformed(L"is not well-formed XML");
                    if (open.size() > kMaxDepth) return Malformed(L"is nested too deeply");
                    open.back()->children.emplace_back();
                    element = &open.back()->children.back();
                }
                element->name.assign(name, length);
                if (!reader.p->IsEmptyElement()) open.push_back(element);
                break;
            }
            case XmlNodeType_EndElement: {
                const wchar_t* name = nullptr;
                UINT length = 0;
                if (open.empty() || FAILED(reader.p->GetLocalName(&name, &length)) ||
                    open.back()->name != std::wstring_view(name, length))
                    return Malformed(L"is not well-formed XML");
                open.pop_back();
                wrapperClosed = open.empty();
                break;
            }
            case XmlNodeType_Text:
            case XmlNodeType_CDATA:
            case XmlNodeType_Whitespace: {
                if (open.empty()) break;
                const wchar_t* value = nullptr;
                UINT length = 0;
                if (FAILED(reader.p->GetValue(&value, &length))) return Malformed(L"has unreadable text");
                open.back()->text.append(value, length);
                break;
            }
            case XmlNodeType_DocumentType:
                return Malformed(L"carries a document type declaration");
            default:
                break;
        }
    }
    if (!wrapperClosed) return Malformed(L"is cut off");
    if (wrapper.children.size() != 1) return Malformed(L"is not one XML document");
    for (wchar_t c : wrapper.text)
        if (c != L' ' && c != L'\t' && c != L'\r' && c != L'\n') return Malformed(L"has text outside its root element");
    *root = std::move(wrapper.children.front());
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return Status::Fail(L"OutOfMemory", L"out of memory reading the server's answer");
}

}  // namespace tarven::s3
