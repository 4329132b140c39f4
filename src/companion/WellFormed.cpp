/*
 * Decides whether a text is well-formed XML and, if not, describes the first fault found. A
 * scanner walks the text once from front to back with a single position that all its methods
 * share: each one starts at the construct it reads and leaves the position just past it. Any fault
 * throws, which abandons the scan at once, and the entry function at the end turns the exception
 * into its return value. Nothing is built from the text, and neither namespaces nor a schema are
 * looked at.
 */
#include "WellFormed.h"

#include <cwchar>
#include <vector>

namespace tarven::companion {

namespace {

// What went wrong, thrown inside the scanner only.
struct Malformed {
    // The complete phrase for the caller, with the position or the construct the text broke off in
    // already included.
    std::wstring why;
};

// All four are single UTF-16 units, so callers may pass a raw unit without joining surrogates
// first.
bool IsSpace(unsigned c) { return c == 0x20 || c == 0x9 || c == 0xD || c == 0xA; }

// The gap from 0xD800 to 0xDFFF is what refuses a lone surrogate, which CodePointAt hands over
// unchanged. Zero, most control characters, 0xFFFE and 0xFFFF fall out as well.
bool IsChar(unsigned c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The colon counts as an ordinary letter, so a prefixed name passes without a check that its
// prefix is declared.
bool IsNameStart(unsigned c) {
    return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Digits, the hyphen and the dot may follow but not begin a name: "a-1" is one, "1a" is not.
bool IsNameChar(unsigned c) {
    return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Keeps a reference to the text, which must outlive the scanner. Reading a character needs a
// position before the end, so callers test AtEnd first or have just matched something with At.
class Scanner {
public:
    explicit Scanner(const std::wstring& text) : m_text(text) {}

    void Document() {
        // A byte order mark is skipped but still counts in the positions that Fail reports.
        if (m_pos < m_text.size() && m_text[m_pos] == 0xFEFF) ++m_pos;
        // The sixth character is looked at because a processing instruction such as
        // "<?xml-stylesheet" begins with the same five. A declaration anywhere but here, even
        // after one blank, reaches ProcessingInstruction and is refused there.
        if (At(L"<?xml") && m_pos + 5 < m_text.size() && (IsSpace(m_text[m_pos + 5]) || m_text[m_pos + 5] == L'?'))
            XmlDeclaration();
        Misc();
        // Refusing this also settles entities: with no declarations, Reference needs to know just
        // the predefined names. It is tested before the root so that the message names the real
        // reason.
        if (At(L"<!DOCTYPE")) Fail(L"a document type declaration, which the companion does not take");
        if (!At(L"<") || m_pos + 1 >= m_text.size() || !IsNameStart(CodePointAt(m_pos + 1)))
            Fail(m_pos >= m_text.size() ? L"no root element" : L"something other than the root element");
        Element();
        Misc();
        // Misc has taken all that may follow the root, so whatever is left is a fault.
        if (m_pos < m_text.size()) Fail(At(L"<") ? L"a second root element" : L"text after the root element");
    }

private:
    // Positions are reported from 1 and count UTF-16 units, so a character outside the basic plane
    // counts as two. Callers that have read past the fault set m_pos back to its beginning before
    // calling this.
    [[noreturn]] void Fail(const std::wstring& what) const {
        throw Malformed{what + L" at character " + std::to_wstring(m_pos + 1)};
    }
    // Gives no position, since the place is the end of the text; the construct left open says
    // more.
    [[noreturn]] void FailEnd(const std::wstring& inside) const { throw Malformed{L"it ends inside " + inside}; }

    // Looks ahead without moving. It is false when the text ends within the literal, so it may be
    // called at any position, the end included.
    bool At(const wchar_t* literal) const {
        size_t k = m_pos;
        for (const wchar_t* p = literal; *p; ++p, ++k)
            if (k >= m_text.size() || m_text[k] != *p) return false;
        return true;
    }
    bool AtEnd() const { return m_pos >= m_text.size(); }

    // The code point at position i (a surrogate pair counts as one); a lone surrogate is refused.
    unsigned CodePointAt(size_t i) const {
        // A high unit followed by a low one is joined: 0xD83D and 0xDE00 give 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600. A unit without its partner is returned as it is, and the
        // character tests of the callers then refuse it.
        const unsigned c = m_text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < m_text.size() && m_text[i + 1] >= 0xDC00 && m_text[i + 1] < 0xE000)
            return 0x10000 + ((c - 0xD800) << 10) + (m_text[i + 1] - 0xDC00);
        return c;
    }
    // The character at the position, checked to be one XML allows, and the position moved past it.
    unsigned TakeChar() {
        // Must not be called at the end of the text. The position moves by two units for a joined
        // pair, so it cannot stop between its halves.
        const unsigned c = CodePointAt(m_pos);
        if (!IsChar(c)) Fail(L"a character XML does not allow (U+" + Hex(c) + L")");
        m_pos += c >= 0x10000 ? 2 : 1;
        return c;
    }
    // Pads to four digits in the usual U+ form: 0x1B becomes "001B". The loop runs at least once,
    // so zero gives digits too.
    static std::wstring Hex(unsigned c) {
        static const wchar_t digits[] = L"0123456789ABCDEF";
        std::wstring text;
        do {
            text.insert(text.begin(), digits[c & 0xF]);
            c >>= 4;
        } while (c);
        while (text.size() < 4) text.insert(text.begin(), L'0');
        return text;
    }

    void SkipSpace() {
        while (!AtEnd() && IsSpace(m_text[m_pos])) ++m_pos;
    }
    // Tells whether there was any blank, for places where one is optional before the closing mark
    // but required before a further attribute.
    bool TakeSpace() {
        const size_t start = m_pos;
        SkipSpace();
        return m_pos > start;
    }
    // Keeps a text that breaks off apart from one with something else in the place, as the two get
    // different messages.
    void Expect(const wchar_t* literal, const wchar_t* what) {
        if (!At(literal)) {
            if (AtEnd()) FailEnd(what);
            Fail(std::wstring(L"a missing \"") + literal + L"\" in " + what);
        }
        m_pos += wcslen(literal);
    }

    // Returns the name exactly as written. Tags and attributes are later compared unit by unit, so
    // case matters and differently composed letters are different names.
    std::wstring Name(const wchar_t* what) {
        if (AtEnd()) FailEnd(what);
        const size_t start = m_pos;
        unsigned c = CodePointAt(m_pos);
        if (!IsNameStart(c)) Fail(std::wstring(L"a character that cannot begin a name in ") + what);
        m_pos += c >= 0x10000 ? 2 : 1;
        while (!AtEnd() && IsNameChar(c = CodePointAt(m_pos))) m_pos += c >= 0x10000 ? 2 : 1;
        return m_text.substr(start, m_pos - start);
    }

    // Comments, processing instructions and white space between the top-level parts.
    void Misc() {
        // Stops at the first thing that is neither blank, comment nor instruction and leaves the
        // judgement on it to Document.
        for (;;) {
            SkipSpace();
            if (At(L"<!--")) Comment();
            else if (At(L"<?")) ProcessingInstruction();
            else return;
        }
    }

    void XmlDeclaration() {
        // Past "<?xml", which Document has already matched.
        m_pos += 5;
        const wchar_t* const what = L"the XML declaration";
        bool first = true;
        int seen = 0;   // 1 version, 2 encoding, 3 standalone, in this order only
        for (;;) {
            // The blank is remembered but not demanded yet, because "?>" may follow the last value
            // directly.
            const bool spaced = TakeSpace();
            if (At(L"?>")) break;
            if (AtEnd()) FailEnd(what);
            if (!spaced) Fail(L"a missing blank in the XML declaration");
            const std::wstring name = Name(what);
            SkipSpace();
            Expect(L"=", what);
            SkipSpace();
            const std::wstring value = QuotedLiteral(what);
            // Each part has a rank that must rise. Version then standalone is 1 then 3 and passes;
            // encoding after standalone is 2 after 3 and fails, as does a repeated version. An
            // unknown name has rank 0 and is refused at once.
            const int order = name == L"version" ? 1 : name == L"encoding" ? 2 : name == L"standalone" ? 3 : 0;
            if (order == 0 || order <= seen || (first && order != 1))
                Fail(L"\"" + name + L"\" out of place in the XML declaration");
            // Takes "1." followed by at least one digit: "1.0" and "1.1" pass, "1." and "2.0" do
            // not.
            if (order == 1 && (value.size() < 3 || value.compare(0, 2, L"1.") != 0 ||
                               value.find_first_not_of(L"0123456789", 2) != std::wstring::npos))
                Fail(L"the version \"" + value + L"\" in the XML declaration");
            // Only the form of the name is checked. The text is already decoded here, so the
            // encoding it names has no effect on the scan.
            if (order == 2 && !IsEncodingName(value)) Fail(L"the encoding name \"" + value + L"\"");
            if (order == 3 && value != L"yes" && value != L"no") Fail(L"the standalone value \"" + value + L"\"");
            seen = order;
            first = false;
        }
        // Reached by a declaration with nothing in it but blanks.
        if (seen == 0) Fail(L"an XML declaration without a version");
        m_pos += 2;
    }
    static bool IsEncodingName(const std::wstring& v) {
        if (v.empty() || !((v[0] >= L'A' && v[0] <= L'Z') || (v[0] >= L'a' && v[0] <= L'z'))) return false;
        for (wchar_t c : v)
            if (!((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'.' ||
                  c == L'_' || c == L'-'))
                return false;
        return true;
    }
    // A quoted value of the XML declaration: no references, no markup.
    std::wstring QuotedLiteral(const wchar_t* what) {
        if (AtEnd()) FailEnd(what);
        const wchar_t quote = m_text[m_pos];
        if (quote != L'"' && quote != L'\'') Fail(std::wstring(L"an unquoted value in ") + what);
        const size_t start = ++m_pos;
        while (!AtEnd() && m_text[m_pos] != quote) TakeChar();
        if (AtEnd()) FailEnd(what);
        // The length is worked out up to the closing quote, and the same expression then moves the
        // position past that quote.
        return m_text.substr(start, m_pos++ - start);
    }

    void Comment() {
        m_pos += 4;
        for (;;) {
            if (AtEnd()) FailEnd(L"a comment");
            // Two hyphens may appear only as part of the closing mark, so a comment that ends in
            // "--->" is refused too.
            if (At(L"--")) {
                if (!At(L"-->")) Fail(L"\"--\" inside a comment");
                m_pos += 3;
                return;
            }
            TakeChar();
        }
    }

    void ProcessingInstruction() {
        m_pos += 2;
        const wchar_t* const what = L"a processing instruction";
        const std::wstring target = Name(what);
        // Setting bit 0x20 folds ASCII capitals to small letters, so "XML" and "Xml" are caught as
        // well. The length test lets longer names such as "xml-stylesheet" through.
        if (target.size() == 3 && (target[0] | 0x20) == L'x' && (target[1] | 0x20) == L'm' && (target[2] | 0x20) == L'l')
            Fail(L"an XML declaration or a processing instruction named \"" + target + L"\" out of place");
        // An instruction may consist of its name alone; with any content, a blank has to separate
        // the two.
        if (At(L"?>")) {
            m_pos += 2;
            return;
        }
        if (!TakeSpace()) Fail(L"a missing blank after the name of a processing instruction");
        for (;;) {
            if (AtEnd()) FailEnd(what);
            if (At(L"?>")) {
                m_pos += 2;
                return;
            }
            TakeChar();
        }
    }

    // &name; or &#n; or &#xh;, the position on the "&". Only the five entities XML predefines
    // exist: the document has no type declaration to define others.
    void Reference() {
        // The place of the "&" is kept so that each fault below is reported there and not
        // somewhere inside the reference.
        const size_t start = m_pos++;
        if (At(L"#")) {
            ++m_pos;
            // Only a small x introduces hexadecimal. In "&#X41;" the X is no digit, so the count
            // stays 0 and the reference is malformed.
            const bool hex = At(L"x");
            if (hex) ++m_pos;
            unsigned long long value = 0;
            size_t digits = 0;
            for (; !AtEnd(); ++m_pos, ++digits) {
                const wchar_t c = m_text[m_pos];
                int d = -1;
                if (c >= L'0' && c <= L'9') d = c - L'0';
                else if (hex && c >= L'a' && c <= L'f') d = c - L'a' + 10;
                else if (hex && c >= L'A' && c <= L'F') d = c - L'A' + 10;
                if (d < 0) break;
                // Once past the highest code point, the value is set to 0x110000 after each digit,
                // so a reference of any length neither overflows nor comes back into range. IsChar
                // then refuses it.
                value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
                if (value > 0x10FFFF) value = 0x110000;   // stays out of range, never wraps
            }
            if (digits == 0 || !At(L";")) {
                m_pos = start;
                Fail(L"a malformed character reference");
            }
            // The character meant is held to the same rule as a literal one: "&#65;" passes,
            // "&#0;" and a surrogate such as "&#xD83D;" do not.
            if (!IsChar(static_cast<unsigned>(value))) {
                m_pos = start;
                Fail(L"a reference to a character XML does not allow");
            }
            ++m_pos;
            return;
        }
        if (AtEnd() || !IsNameStart(CodePointAt(m_pos))) {
            m_pos = start;
            Fail(L"an \"&\" that does not begin a reference");
        }
        const std::wstring name = Name(L"a reference");
        if (!At(L";")) {
            m_pos = start;
            Fail(L"an entity reference without its \";\"");
        }
        ++m_pos;
        // The names are compared exactly, so "&LT;" counts as undefined.
        if (name != L"lt" && name != L"gt" && name != L"amp" && name != L"apos" && name != L"quot") {
            m_pos = start;
            Fail(L"an undefined entity reference &" + name + L";");
        }
    }

    // Element with its content, iteratively: the open elements are a stack, not the call stack.
    void Element() {
        // The names of the elements still open, innermost last. Nesting therefore costs heap
        // memory and no call depth. For a root like "<a/>" StartTag adds nothing and the loop does
        // not run.
        std::vector<std::wstring> open;
        StartTag(open);
        while (!open.empty()) {
            if (AtEnd()) FailEnd(L"the element <" + open.back() + L">");
            const wchar_t c = m_text[m_pos];
            if (c == L'<') {
                if (At(L"</")) {
                    m_pos += 2;
                    // Remembers where the name begins, because by the time it is compared the
                    // position is already past the ">".
                    const size_t at = m_pos;
                    const std::wstring name = Name(L"an end tag");
                    SkipSpace();
                    Expect(L">", L"an end tag");
                    // An end tag must close the innermost element: "<a><b></a>" fails at the a,
                    // with </b> named as the one that belongs there.
                    if (name != open.back()) {
                        m_pos = at;
                        Fail(L"the end tag </" + name + L"> where </" + open.back() + L"> belongs");
                    }
                    open.pop_back();
                } else if (At(L"<!--")) {
                    Comment();
                } else if (At(L"<![CDATA[")) {
                    // Inside the section "<" and "&" are plain characters, so neither tags nor
                    // references are looked for, but each character must still be one XML allows.
                    m_pos += 9;
                    while (!At(L"]]>")) {
                        if (AtEnd()) FailEnd(L"a CDATA section");
                        TakeChar();
                    }
                    m_pos += 3;
                } else if (At(L"<?")) {
                    ProcessingInstruction();
                } else if (At(L"<!")) {
                    // Tested after comments and CDATA, which also begin with "<!", and before
                    // StartTag, which would report a bad name instead.
                    Fail(L"a declaration inside an element");
                } else {
                    StartTag(open);
                }
            } else if (c == L'&') {
                Reference();
            } else {
                // Only the full sequence is refused; a single ">" or "]]" in text passes.
                if (At(L"]]>")) Fail(L"\"]]>\" in text");
                TakeChar();
            }
        }
    }

    // <name attributes> or <name attributes/>, the position on the "<".
    void StartTag(std::vector<std::wstring>& open) {
        // Pushes the name only for a tag that stays open. An empty element returns without a push,
        // so Element does not wait for an end tag.
        ++m_pos;
        const std::wstring name = Name(L"a start tag");
        std::vector<std::wstring> attributes;
        for (;;) {
            const bool spaced = TakeSpace();
            if (At(L"/>")) {
                m_pos += 2;
                return;
            }
            if (At(L">")) {
                ++m_pos;
                open.push_back(name);
                return;
            }
            if (AtEnd()) FailEnd(L"the start tag <" + name + L">");
            if (!spaced) Fail(L"a missing blank before an attribute of <" + name + L">");
            const size_t at = m_pos;
            const std::wstring attribute = Name(L"an attribute name");
            // Names are compared as written, so two prefixes for the same local name count as
            // different attributes.
            for (const auto& seen : attributes)
                if (seen == attribute) {
                    m_pos = at;
                    Fail(L"the attribute " + attribute + L" twice in <" + name + L">");
                }
            attributes.push_back(attribute);
            SkipSpace();
            Expect(L"=", L"an attribute");
            SkipSpace();
            AttributeValue();
        }
    }

    // Ends at the same kind of quote that opened it, so the other kind may stand inside. A quote
    // written as a reference does not end the value either, because Reference moves past it whole.
    void AttributeValue() {
        if (AtEnd()) FailEnd(L"an attribute");
        const wchar_t quote = m_text[m_pos];
        if (quote != L'"' && quote != L'\'') Fail(L"an attribute value without quotes");
        ++m_pos;
        for (;;) {
            if (AtEnd()) FailEnd(L"an attribute value");
            const wchar_t c = m_text[m_pos];
            if (c == quote) {
                ++m_pos;
                return;
            }
            if (c == L'<') Fail(L"a \"<\" inside an attribute value");
            if (c == L'&') Reference();
            else TakeChar();
        }
    }

    const std::wstring& m_text;
    size_t m_pos = 0;
};

}  // namespace

// An empty result means well-formed. An empty text is not: it gives "no root element at character
// 1". Only the scanner's own exception is caught, so running out of memory still reaches the
// caller.
std::wstring WhyNotWellFormed(const std::wstring& text) {
    try {
        Scanner(text).Document();
    } catch (const Malformed& e) {
        return e.why;
    }
    return {};
}

}  // namespace tarven::companion
