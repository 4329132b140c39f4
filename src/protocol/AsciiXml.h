// The form in which both ends hand an XML document to XmlLite: plain ASCII, with a character
// reference for every other character.
//
// Wine's XmlLite misreads documents that reach it in more than one buffer: UTF-16 input fails
// after about 8000 units (0xC00CEE3B), and UTF-8 input gains characters where a multi-byte
// sequence spans two buffers. Plain ASCII passes whole at any size, and Windows' XmlLite reads it
// the same way, so the extension's answer reader and the companion's request reader both convert
// first and read the result as "utf-8".
//
// Wine also cuts a character reference beyond U+FFFF to its low 16 bits (&#x1F600; reads as
// U+F600), reads a reference to a tab, line feed or carriage return as a blank, and passes
// unpaired surrogates, U+FFFE and U+FFFF through in UTF-16 where a reference to them is refused
// or left as text. Those units, and the private use characters U+E000 to U+F8FF, therefore
// travel as two private use stand-ins each (references U+E000..U+E042 followed
// by U+E100..U+E17F), which RestoreStandIns puts back into the exact original units after
// reading. The scheme keeps no table, so a document may hold any number of them.
#pragma once

#include <string>
#include <string_view>

namespace tarven {

enum class LoneSurrogates {
    Refuse,   // a document holding one is refused (AsciiXmlStatus::BrokenSurrogate)
    Keep,     // carried through as it is, as Wine's XmlLite reads it in UTF-16
};

enum class AsciiXmlStatus {
    Ok,
    BrokenSurrogate,   // an unpaired surrogate, with LoneSurrogates::Refuse
    CutCdata,          // a CDATA section that is never closed
};

struct AsciiXml {
    std::string text;
    // Whether any stand-in was written: without one, read values need no restoring.
    bool standIns = false;
};

// Converts a UTF-16 document. Character data and attribute values keep their meaning exactly:
// other characters become references, the references the text already holds are read as XML
// reads them (one beyond U+FFFF becomes stand-ins, so Wine reads it as Windows does), and a
// CDATA section holding other characters becomes escaped character data, which reads the same.
// A character outside ASCII in an element or attribute name becomes '_' (no reference can stand
// there; ASCII names, which are all a reader recognises, stay as they are). A byte-order mark at
// the start is dropped.
AsciiXmlStatus ToAsciiXml(std::wstring_view text, LoneSurrogates lone, AsciiXml& out);

// Puts back the units that travelled as stand-ins in a value read from a converted document.
void RestoreStandIns(std::wstring& value);

}  // namespace tarven
