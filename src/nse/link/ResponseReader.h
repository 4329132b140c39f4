// Reads the companion's answers: a listing page into item records and a paging value, a command
// answer into its three texts. A pull parser over XmlLite that recognises elements purely by
// local name and position; the way its five primitives step through the nodes decides which
// answer shapes are understood, so they step exactly as documented in ResponseReader.cpp.
#pragma once

#include "link/ItemRecord.h"
#include "module/Common.h"

#include <xmllite.h>

#include <stdexcept>
#include <string>

namespace tarven {

// A failure of the XML reader while walking an answer. Carries one of the fixed texts
// "XML: Read Failed", "XML: unexpected end reached", "XML fail 2 in GetLocaName", or the text of
// the set-up step that failed.
class XmlReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ResponseReader {
public:
    // Never fails: any reader failure gives a page with More -1 and no items.
    static ListingPage ReadListingPage(const wchar_t* text, size_t length);
    // Reader failures (and a failed set-up) are raised as XmlReadError.
    static CommandResult ReadCommandResult(const wchar_t* text, size_t length);

    // Reads a paging value: leading white space skipped, optional sign, digits up to the first
    // other character, 0 without digits, clamped to the 32-bit range.
    static int ParsePagingValue(const std::wstring& text) noexcept;

private:
    // The node cursor an answer reader and its entry readers share.
    struct Cursor {
        com_ptr<IXmlReader> reader;
        XmlNodeType nodeType = XmlNodeType_None;
        HRESULT lastStatus = S_OK;
        // Values may hold stand-ins to put back (see protocol/AsciiXml.h).
        bool standIns = false;
        // Every node of a well-formed answer takes at least one unit of its text, so an answer
        // of n units has fewer than n nodes. Wine's XmlLite answers a cut-off document with the
        // same node forever; past this budget a read counts as failed instead of hanging
        // Explorer.
        size_t readsLeft = 0;
    };

    // One read of the XML reader, counted against the budget.
    HRESULT ReadOne(XmlNodeType* type);

    ResponseReader(Cursor& cursor) noexcept : m_cursor(cursor) {}

    // Set-up over a private copy of the text. Returns 0, -1 or E_UNEXPECTED and the failure text.
    static HRESULT Setup(const wchar_t* text, size_t length, Cursor& cursor, const char** failure);

    void ReadNode();
    bool ReadElement();
    void ReadValue();
    void ReadEndElement();
    bool IsEndElementNamed(const wchar_t* name) const;
    bool FetchLocalName();

    void ParseListing(ListingPage& page);
    void ParseEntry(ItemRecord& record);
    void ParseResults(CommandResult& result);

    Cursor& m_cursor;
    std::wstring m_currentName;
    std::wstring m_currentValue;
};

}  // namespace tarven
