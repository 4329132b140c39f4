/*
 * Supplies randomly built input: names, number texts, and in-place damage to byte buffers and wide
 * text. Randomness comes from the caller's Rng, so a call advances that generator and keeps no
 * state of its own between calls. The two mutators work in rounds, each picking one kind of change
 * and measuring the data afresh, so a later round damages what an earlier one left. Both copy with
 * the same boundary sizes, while the text side also draws on the token table and RandomUnit.
 * ToBytes and FromBytes bridge the two forms.
 */
#include "Fuzz.h"

#include <algorithm>
#include <cstring>

namespace tarven::fuzz {

namespace {

// Texts that have broken parsers of this kind before: escapes of every sort, references to code
// points XML forbids, markup a strict reader refuses, path pieces, numbers at their limits.
const std::vector<std::wstring>& Tokens() {
    // Built once on first use and then only read. C++ makes that first initialisation thread-safe,
    // which matters because client threads of the companion soak reach this table through
    // MutateText at the same time.
    static const std::vector<std::wstring> tokens = {
        L"&amp;", L"&lt;", L"&gt;", L"&quot;", L"&apos;", L"&bogus;", L"&", L"&#", L"&#0;", L"&#x0;",
        L"&#xD800;", L"&#xDFFF;", L"&#xFFFE;", L"&#x110000;", L"&#99999999999;", L"&#65;", L"&#x41;",
        L"&amp;amp;", L"&#38;#38;", L"<", L">", L"</", L"/>", L"<![CDATA[", L"]]>", L"<!--", L"-->",
        L"<?xml version=\"1.0\"?>", L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
        L"<!DOCTYPE a [<!ENTITY e \"&e;&e;\">]>", L"<!ENTITY x SYSTEM \"file:///c:/windows/win.ini\">",
        L"<a>", L"</a>", L"<a b='c'>", L" xmlns=\"urn:x\"", L"<x:y xmlns:x='u'>",
        L"\r\n", L"\t", L" ", L"\x00", L"\xFEFF", L"\xFFFE", L"\xFFFF", L"\xD800", L"\xDC00", L"\xDBFF\xDFFF",
        L"/", L"\\", L"..", L"/../", L"..\\", L".", L"C:\\", L"\\\\?\\", L"::", L"/$/", L"$", L"*", L"?",
        L"CON", L"NUL", L"COM1", L"LPT9", L"%s%n", L"%00",
        L"0", L"-1", L"-0", L"+1", L"4294967295", L"4294967296", L"18446744073709551615",
        L"99999999999999999999999999", L"-2147483648", L"-2147483649", L"2147483647", L"1e308", L"0x7fffffff",
    };
    return tokens;
}

// Values 4 and 5 both land in the default, so about a third of the units are printable ASCII, 0x20
// to 0x7E. Case 1 covers the whole surrogate range, 0xD800 to 0xDFFF.
wchar_t RandomUnit(Rng& rng) {
    switch (rng.Below(6)) {
    case 0: return static_cast<wchar_t>(rng.Below(0x20));                 // controls, the zero unit
    case 1: return static_cast<wchar_t>(0xD800 + rng.Below(0x800));       // lone surrogates
    case 2: return static_cast<wchar_t>(0x80 + rng.Below(0x780));
    case 3: return static_cast<wchar_t>(0xFFF0 + rng.Below(0x10));
    default: return static_cast<wchar_t>(0x20 + rng.Below(0x5F));
    }
}

// Sizes where framing code changes its mind: the 1024-byte read unit, the page, 16 and 32 bits.
size_t BoundaryLength(Rng& rng) {
    // The result lies within two of a base: 1024 gives 1022 to 1026. The smallest base is far
    // above 2, so the unsigned subtraction cannot wrap.
    static const size_t bases[] = {1024, 2048, 4096, 8192, 65536};
    const size_t base = bases[rng.Below(std::size(bases))];
    return base - 2 + rng.Below(5);
}

}  // namespace

// Three of the eight draws return a special name at once: empty, a single token, or a run of one
// letter that is 259 units long half of the time, one short of MAX_PATH. The other five build a
// mixed name piece by piece.
std::wstring RandomName(Rng& rng, size_t maxUnits) {
    std::wstring name;
    switch (rng.Below(8)) {
    case 0: return L"";
    case 1: return rng.Pick(Tokens());
    case 2: name.assign(rng.OneIn(2) ? 259 : 1 + rng.Below(300), L'n'); return name;
    default: break;
    }
    // Counts pieces, not units. A token may add many units in one pass, so the name can come out
    // longer than maxUnits, and a caller must not size a fixed buffer by it.
    const size_t length = 1 + rng.Below(maxUnits);
    for (size_t i = 0; i < length; ++i) {
        // The second test runs only when the first fails, so a token and a random unit are equally
        // likely: 1/6, and 5/6 times 1/5, which is 1/6 again. The remaining two thirds are plain
        // letters.
        if (rng.OneIn(6)) name += rng.Pick(Tokens());
        else if (rng.OneIn(5)) name += RandomUnit(rng);
        else name += static_cast<wchar_t>(L'a' + rng.Below(26));
    }
    return name;
}

// One time in three the answer is any token, which need not be a number at all. Otherwise the
// random shift spreads the magnitudes: a shift of 63 leaves 0 or 1, a shift of 0 leaves the full
// value, so short and long numbers both turn up.
std::wstring RandomNumberText(Rng& rng) {
    if (rng.OneIn(3)) return rng.Pick(Tokens());
    return std::to_wstring(rng.Next() >> rng.Below(64));
}

// Quotes are left as they are, so the result suits element text but not a quoted attribute value.
// Control characters and lone surrogates also pass through unchanged.
std::wstring XmlEscape(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// Copies the units in memory order, two bytes each, which relies on the 16-bit wchar_t of Windows.
// The empty case is kept away from memcpy, whose pointers must be valid even for a length of zero.
Bytes ToBytes(std::wstring_view text) {
    Bytes bytes(text.size() * 2);
    if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// The halved size rounds down, so an odd last byte is dropped: 5 bytes give 2 units.
std::wstring FromBytes(const Bytes& bytes) {
    std::wstring text(bytes.size() / 2, L'\0');
    if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

// Changes the buffer in place; a rounds value of zero or less means a random 1 to 4. Every case
// has to cope with an empty buffer, since a cut in one round may leave nothing for the next.
void MutateBytes(Rng& rng, Bytes& data, int rounds) {
    if (rounds <= 0) rounds = 1 + static_cast<int>(rng.Below(4));
    for (int r = 0; r < rounds; ++r) {
        const size_t size = data.size();
        const size_t at = size ? rng.Below(size) : 0;
        switch (rng.Below(10)) {
        case 0:   // cut
            // The new size is below the old one, so a cut removes at least one byte and may remove
            // them all.
            data.resize(size ? rng.Below(size) : 0);
            break;
        case 1: {  // grow: zeros, garbage or a repeat of a piece
            // One time in four the insertion is of boundary size, up to 65538 bytes; otherwise it
            // is 1 to 64 bytes.
            const size_t more = rng.OneIn(4) ? BoundaryLength(rng) : 1 + rng.Below(64);
            Bytes piece(more, 0);
            if (!rng.OneIn(3))
                for (auto& b : piece) b = static_cast<uint8_t>(rng.Next());
            data.insert(data.begin() + static_cast<ptrdiff_t>(at), piece.begin(), piece.end());
            break;
        }
        case 2:
        case 3:   // flip a few bytes
            // The size test in the loop condition keeps an empty buffer from being indexed.
            for (size_t i = 0, n = 1 + rng.Below(4); i < n && size; ++i)
                data[rng.Below(size)] ^= static_cast<uint8_t>(1u << rng.Below(8));
            break;
        case 4:
        case 5: {  // a 16- or 32-bit field lying about a size or a count
            static const uint32_t lies[] = {0, 1, 2, 3, 0x7F, 0x80, 0xFF, 0x100, 0x3FF, 0x400, 0x401, 0xFFF, 0x1000,
                                            0x7FFF, 0x8000, 0xFFFE, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000,
                                            0xFFFFFFFF};
            uint32_t value = lies[rng.Below(std::size(lies))];
            // Puts the lie within two of the true size: 10 bytes give 8 to 12. With a single byte
            // the lowest draw wraps round to 0xFFFFFFFF, which is one more useful lie.
            if (rng.OneIn(3) && size) value = static_cast<uint32_t>(size + rng.Below(5) - 2);
            const size_t width = rng.OneIn(2) ? 2 : 4;
            // Offsets run from 0 to size - width, so the field stays inside the buffer, at no
            // particular alignment. A width of 2 stores the low half on a little-endian machine:
            // 0x10000 is then written as 0.
            if (size >= width) std::memcpy(data.data() + rng.Below(size - width + 1), &value, width);
            break;
        }
        case 6: {  // splice a piece of itself elsewhere (repeated structures, nesting)
            if (!size) break;
            const size_t from = rng.Below(size);
            const size_t len = 1 + rng.Below(std::min<size_t>(size - from, 256));
            // The piece is copied out first because insert may move the buffer, and a range taken
            // from the vector itself would not stay valid.
            Bytes piece(data.begin() + static_cast<ptrdiff_t>(from), data.begin() + static_cast<ptrdiff_t>(from + len));
            data.insert(data.begin() + static_cast<ptrdiff_t>(rng.Below(size + 1)), piece.begin(), piece.end());
            break;
        }
        case 7: {  // to a framing boundary exactly
            // Shrinks or grows, whichever reaches the boundary. The fill byte matters only when
            // the buffer grows.
            data.resize(BoundaryLength(rng), static_cast<uint8_t>(rng.OneIn(2) ? 0 : 'x'));
            break;
        }
        case 8:   // zero a run
            // The run is 1 to 8 bytes long and stops at the end of the data. An empty buffer gives
            // n = 0, and nothing is written.
            for (size_t i = at, n = std::min(size, at + 1 + rng.Below(8)); i < n; ++i) data[i] = 0;
            break;
        default:  // random bytes over a run
            for (size_t i = at, n = std::min(size, at + 1 + rng.Below(8)); i < n; ++i)
                data[i] = static_cast<uint8_t>(rng.Next());
            break;
        }
    }
}

// The text counterpart of MutateBytes, with 1 to 3 rounds when none are asked for. Here the
// insertion point may equal the size, so tokens and pieces can also be appended.
void MutateText(Rng& rng, std::wstring& text, int rounds) {
    if (rounds <= 0) rounds = 1 + static_cast<int>(rng.Below(3));
    for (int r = 0; r < rounds; ++r) {
        const size_t size = text.size();
        const size_t at = size ? rng.Below(size + 1) : 0;
        switch (rng.Below(9)) {
        case 0:   // cut
            text.resize(size ? rng.Below(size) : 0);
            break;
        case 1:
        case 2:   // a token
            text.insert(at, rng.Pick(Tokens()));
            break;
        case 3:   // a unit replaced
            if (size) text[rng.Below(size)] = RandomUnit(rng);
            break;
        case 4: {  // delete a run
            if (!size) break;
            const size_t from = rng.Below(size);
            text.erase(from, 1 + rng.Below(std::min<size_t>(size - from, 32)));
            break;
        }
        case 5: {  // nesting: an element's piece of text repeated inside itself
            // The search starts at a random place so that later tags get their turn. When no
            // complete tag follows, the round changes nothing.
            const size_t open = text.find(L'<', size ? rng.Below(size) : 0);
            if (open == std::wstring::npos) break;
            const size_t close = text.find(L'>', open);
            if (close == std::wstring::npos) break;
            const std::wstring tag = text.substr(open, close - open + 1);
            std::wstring deep;
            // Only the tag is repeated, without anything to close it: "<a>x" may become
            // "<a><a><a>x". One time in four there are 300 to 3299 copies, deep enough to strain a
            // recursive reader.
            for (size_t i = 0, n = rng.OneIn(4) ? 300 + rng.Below(3000) : 1 + rng.Below(8); i < n; ++i) deep += tag;
            text.insert(close + 1, deep);
            break;
        }
        case 6: {  // duplicate a piece (repeated elements, counts that lie)
            if (!size) break;
            const size_t from = rng.Below(size);
            const std::wstring piece = text.substr(from, 1 + rng.Below(std::min<size_t>(size - from, 400)));
            // The piece is a copy of its own, and the text only grows here, so the insertion point
            // stays valid for every repeat.
            for (size_t i = 0, n = 1 + rng.Below(rng.OneIn(5) ? 200 : 3); i < n; ++i) text.insert(at, piece);
            break;
        }
        case 7: {  // padded to a framing boundary (units: 512 per 1024 bytes)
            const size_t bytes = BoundaryLength(rng);
            // The division rounds down: 1022 to 1026 bytes become 511, 511, 512, 512 and 513
            // units.
            text.resize(bytes / 2, rng.OneIn(2) ? L' ' : L'\0');
            break;
        }
        default: {  // a number field's digits replaced by a huge or negative one
            const size_t digit = text.find_first_of(L"0123456789", size ? rng.Below(size) : 0);
            if (digit == std::wstring::npos) break;
            const size_t end = text.find_first_not_of(L"0123456789", digit);
            // The search may have begun inside a number, in which case only its tail is replaced:
            // for "1024" entered at the third digit, "10" stays. The size read at the start of the
            // round still holds, as nothing has changed the text yet.
            text.replace(digit, (end == std::wstring::npos ? size : end) - digit, RandomNumberText(rng));
            break;
        }
        }
    }
}

}  // namespace tarven::fuzz
