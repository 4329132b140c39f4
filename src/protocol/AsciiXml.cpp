#include "protocol/AsciiXml.h"

namespace tarven {

namespace {

// Units that travel as stand-ins: the surrogates and the private use area (0xD800..0xF8FF, one
// run of 8448), then U+FFFE and U+FFFF, then tab, line feed and carriage return where the text
// gives them as references (Wine's XmlLite reads &#13; and the like as a blank). Index k goes as
// U+E000 + k / 128, U+E100 + k % 128.
constexpr unsigned kRareRun = 0xF8FF - 0xD800 + 1;
constexpr wchar_t kRareTail[] = {0xFFFE, 0xFFFF, L'\t', L'\n', L'\r'};
constexpr unsigned kRareCount = kRareRun + 5;
constexpr unsigned kHighStandIn = 0xE000;
constexpr unsigned kLowStandIn = 0xE100;
constexpr unsigned kLastHighStandIn = kHighStandIn + (kRareCount - 1) / 128;

constexpr std::wstring_view kCdataOpen = L"<![CDATA[";

bool IsRareUnit(unsigned u) noexcept { return (u >= 0xD800 && u <= 0xF8FF) || u == 0xFFFE || u == 0xFFFF; }
bool IsHighSurrogate(unsigned u) noexcept { return u >= 0xD800 && u < 0xDC00; }
bool IsLowSurrogate(unsigned u) noexcept { return u >= 0xDC00 && u < 0xE000; }
unsigned RareIndex(unsigned u) noexcept {
    if (u >= 0xD800 && u <= 0xF8FF) return u - 0xD800;
    unsigned k = 0;
    while (kRareTail[k] != u) ++k;
    return kRareRun + k;
}
wchar_t RareUnit(unsigned k) noexcept { return k < kRareRun ? static_cast<wchar_t>(0xD800 + k) : kRareTail[k - kRareRun]; }

class Converter {
public:
    Converter(std::wstring_view text, LoneSurrogates lone, AsciiXml& out)
        : m_text(text), m_lone(lone), m_out(out.text), m_standIns(out.standIns) {}

    AsciiXmlStatus Run() {
        size_t i = 0;
        if (!m_text.empty() && m_text[0] == 0xFEFF) i = 1;
        while (i < m_text.size()) {
            const wchar_t c = m_text[i];
            if (c == L'<') {
                if (m_text.compare(i, kCdataOpen.size(), kCdataOpen) == 0) {
                    if (!Cdata(i)) return m_status == AsciiXmlStatus::Ok ? AsciiXmlStatus::CutCdata : m_status;
                } else if (m_text.compare(i, 4, L"<!--") == 0) {
                    Literal(i, L"-->");
                } else if (m_text.compare(i, 2, L"<?") == 0) {
                    Literal(i, L"?>");
                } else if (m_text.compare(i, 2, L"<!") == 0) {
                    Literal(i, L">");
                } else {
                    Tag(i);
                }
            } else if (c == L'&') {
                Reference(i);
            } else if (c < 0x80) {
                // A run of plain character data, the bulk of every document, copied at once.
                size_t end = i + 1;
                while (end < m_text.size() && m_text[end] < 0x80 && m_text[end] != L'<' && m_text[end] != L'&') ++end;
                const size_t at = m_out.size();
                m_out.resize(at + (end - i));
                for (size_t k = i; k < end; ++k) m_out[at + (k - i)] = static_cast<char>(m_text[k]);
                i = end;
            } else {
                Character(i);
            }
            if (m_status != AsciiXmlStatus::Ok) return m_status;
        }
        return AsciiXmlStatus::Ok;
    }

private:
    void Decimal(unsigned value) {
        char digits[12];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        m_out += "&#";
        while (n) m_out += digits[--n];
        m_out += ';';
    }

    void StandIn(unsigned unit) {
        const unsigned k = RareIndex(unit);
        Decimal(kHighStandIn + k / 128);
        Decimal(kLowStandIn + k % 128);
        m_standIns = true;
    }

    // A character of character data or of an attribute value at text[i]; moves past it.
    void Character(size_t& i) {
        const unsigned c = m_text[i];
        if (c < 0x80) {
            // Tab, line ends and the other controls as they are: the reader judges them as it
            // would have judged them in UTF-16.
            m_out += static_cast<char>(c);
            ++i;
            return;
        }
        if (IsHighSurrogate(c) && i + 1 < m_text.size() && IsLowSurrogate(m_text[i + 1])) {
            StandIn(c);
            StandIn(m_text[i + 1]);
            i += 2;
            return;
        }
        if ((IsHighSurrogate(c) || IsLowSurrogate(c)) && !Lone()) return;
        if (IsRareUnit(c)) StandIn(c);
        else Decimal(c);
        ++i;
    }

    bool IsLoneAt(size_t i) const noexcept {
        const unsigned c = m_text[i];
        if (IsHighSurrogate(c)) return !(i + 1 < m_text.size() && IsLowSurrogate(m_text[i + 1]));
        if (IsLowSurrogate(c)) return !(i > 0 && IsHighSurrogate(m_text[i - 1]));
        return false;
    }

    bool Lone() {
        if (m_lone == LoneSurrogates::Keep) return true;
        m_status = AsciiXmlStatus::BrokenSurrogate;
        return false;
    }

    // A reference the text holds at text[i] ('&'). A numeric one that Wine would read otherwise
    // than XML means it (beyond U+FFFF, or white space), or whose character is a stand-in, is
    // written as stand-ins; anything else is copied for the reader to judge.
    void Reference(size_t& i) {
        size_t j = i + 1;
        unsigned long long value = 0;
        bool digits = false;
        if (j < m_text.size() && m_text[j] == L'#') {
            ++j;
            const bool hex = j < m_text.size() && m_text[j] == L'x';
            if (hex) ++j;
            for (; j < m_text.size() && j - i < 16; ++j) {
                const wchar_t d = m_text[j];
                unsigned v;
                if (d >= L'0' && d <= L'9') v = d - L'0';
                else if (hex && d >= L'a' && d <= L'f') v = d - L'a' + 10;
                else if (hex && d >= L'A' && d <= L'F') v = d - L'A' + 10;
                else break;
                value = value * (hex ? 16 : 10) + v;
                digits = true;
            }
        }
        const bool standIn = (value >= 0xE000 && value <= 0xF8FF) || value >= 0x10000 || value == L'\t' ||
                             value == L'\n' || value == L'\r';
        if (!digits || j >= m_text.size() || m_text[j] != L';' || value > 0x10FFFF || !standIn) {
            m_out += '&';
            ++i;
            return;
        }
        if (value >= 0x10000) {
            StandIn(0xD800 + static_cast<unsigned>((value - 0x10000) >> 10));
            StandIn(0xDC00 + static_cast<unsigned>((value - 0x10000) & 0x3FF));
        } else {
            StandIn(static_cast<unsigned>(value));
        }
        i = j + 1;
    }

    // A unit outside ASCII where no reference is read (comments, processing instructions,
    // declarations): it can only be written as text, which is what such a node holds anyway.
    void MarkupUnit(size_t& i) {
        const unsigned c = m_text[i];
        if (c < 0x80) {
            m_out += static_cast<char>(c);
        } else {
            if (IsLoneAt(i) && !Lone()) return;
            Decimal(c);
        }
        ++i;
    }

    // From text[i] to the end of `close` (or of the text) with nothing read as a reference.
    void Literal(size_t& i, std::wstring_view close) {
        const size_t at = m_text.find(close, i + 2);
        const size_t end = at == std::wstring_view::npos ? m_text.size() : at + close.size();
        while (i < end && m_status == AsciiXmlStatus::Ok) MarkupUnit(i);
    }

    // A start or end tag from its '<': names outside ASCII become '_', attribute values are
    // character data.
    void Tag(size_t& i) {
        m_out += '<';
        ++i;
        while (i < m_text.size() && m_text[i] != L'>') {
            const wchar_t c = m_text[i];
            if (c == L'"' || c == L'\'') {
                m_out += static_cast<char>(c);
                ++i;
                while (i < m_text.size() && m_text[i] != c && m_status == AsciiXmlStatus::Ok) {
                    if (m_text[i] == L'&') Reference(i);
                    else Character(i);
                }
                if (i < m_text.size()) {
                    m_out += static_cast<char>(c);
                    ++i;
                }
            } else if (c < 0x80) {
                m_out += static_cast<char>(c);
                ++i;
            } else {
                if (IsHighSurrogate(c) && i + 1 < m_text.size() && IsLowSurrogate(m_text[i + 1])) ++i;
                else if ((IsHighSurrogate(c) || IsLowSurrogate(c)) && !Lone()) return;
                m_out += '_';
                ++i;
            }
            if (m_status != AsciiXmlStatus::Ok) return;
        }
        if (i < m_text.size()) {
            m_out += '>';
            ++i;
        }
    }

    // A CDATA section from its "<![CDATA[". One of ASCII alone is copied as it is; one holding
    // anything else becomes escaped character data (no reference is read inside CDATA).
    bool Cdata(size_t& i) {
        const size_t first = i + kCdataOpen.size();
        const size_t close = m_text.find(L"]]>", first);
        if (close == std::wstring_view::npos) return false;
        bool ascii = true;
        for (size_t k = first; k < close && ascii; ++k) ascii = m_text[k] < 0x80;
        if (ascii) {
            for (size_t k = i; k < close + 3; ++k) m_out += static_cast<char>(m_text[k]);
            i = close + 3;
            return true;
        }
        size_t k = first;
        while (k < close && m_status == AsciiXmlStatus::Ok) {
            const wchar_t c = m_text[k];
            if (c == L'&') m_out += "&amp;", ++k;
            else if (c == L'<') m_out += "&lt;", ++k;
            else if (c == L'>') m_out += "&gt;", ++k;
            else Character(k);
        }
        i = close + 3;
        return m_status == AsciiXmlStatus::Ok;
    }

    std::wstring_view m_text;
    LoneSurrogates m_lone;
    std::string& m_out;
    bool& m_standIns;
    AsciiXmlStatus m_status = AsciiXmlStatus::Ok;
};

}  // namespace

AsciiXmlStatus ToAsciiXml(std::wstring_view text, LoneSurrogates lone, AsciiXml& out) {
    out.text.clear();
    out.standIns = false;
    // Most documents are ASCII already and hold no character reference: then every unit stays
    // as it is, the reader judges exactly the document it was given, and one pass decides it.
    bool plain = true;
    for (size_t i = 0; i < text.size() && plain; ++i)
        plain = text[i] < 0x80 && !(text[i] == L'&' && i + 1 < text.size() && text[i + 1] == L'#');
    if (plain) {
        out.text.resize(text.size());
        for (size_t i = 0; i < text.size(); ++i) out.text[i] = static_cast<char>(text[i]);
        return AsciiXmlStatus::Ok;
    }
    // References grow it.
    out.text.reserve(text.size() + text.size() / 8 + 16);
    return Converter(text, lone, out).Run();
}

void RestoreStandIns(std::wstring& value) {
    size_t r = 0;
    while (r < value.size() && !(value[r] >= kHighStandIn && value[r] <= kLastHighStandIn)) ++r;
    if (r == value.size()) return;
    size_t w = r;
    while (r < value.size()) {
        const unsigned c = value[r];
        if (c >= kHighStandIn && c <= kLastHighStandIn && r + 1 < value.size() && value[r + 1] >= kLowStandIn &&
            value[r + 1] < kLowStandIn + 128) {
            const unsigned k = (c - kHighStandIn) * 128 + (value[r + 1] - kLowStandIn);
            if (k < kRareCount) {
                value[w++] = RareUnit(k);
                r += 2;
                continue;
            }
        }
        value[w++] = value[r++];
    }
    value.resize(w);
}

}  // namespace tarven
