/*
 * Converts and escapes the texts that go into requests and come out of answers. The UTF-16
 * conversions ask Windows for the length first and then fill a buffer of that size. The other
 * helpers walk the bytes one by one and treat just ASCII characters specially, so multi-byte UTF-8
 * sequences are never mistaken for a delimiter.
 */
#include "Text.h"

#include <windows.h>

namespace tarven::s3 {

bool ToUtf8(std::wstring_view text, std::string* out) {
    out->clear();
    // Windows returns 0 for zero-length input, which would look like a failure below.
    if (text.empty()) return true;
    if (text.size() > 0x7fffffff) return false;
    // WC_ERR_INVALID_CHARS makes a lone surrogate return 0 instead of being replaced silently.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                               out->data(), n, nullptr, nullptr) == n;
}

std::wstring FromUtf8(std::string_view bytes) {
    // Oversized input gives an empty text, as empty input does, because the API takes its length
    // as an int.
    if (bytes.empty() || bytes.size() > 0x7fffffff) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
    return out;
}

std::wstring Widen(std::string_view ascii) {
    std::wstring out;
    out.reserve(ascii.size());
    for (unsigned char c : ascii) out.push_back(c < 0x80 ? wchar_t(c) : L'?');
    return out;
}

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string TrimAscii(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
    return std::string(text.substr(b, e - b));
}

// Expects text not yet encoded: a '%' is itself escaped, so "%20" would become "%2520".
std::string UriEncode(std::string_view bytes, bool keepSlash) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; byte 0xC3 gives "%C3".
    for (unsigned char c : bytes) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved || (keepSlash && c == '/')) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// out is cleared first, so text must not view its storage. On failure out keeps the part decoded
// so far.
bool UriDecode(std::string_view text, bool plusIsSpace, std::string* out) {
    out->clear();
    out->reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both hex digits must be present: in "a%4", i is 1 and i + 2 equals the size 3, so it
            // fails.
            if (i + 2 >= text.size()) return false;
            const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out->push_back(char(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out->push_back(' ');
        } else {
            out->push_back(c);
        }
    }
    return true;
}

// One pass over the input, so the '&' of an added entity is not escaped again, while an incoming
// "&lt;" becomes "&amp;lt;".
std::string XmlEscape(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace tarven::s3
