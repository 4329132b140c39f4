// S3's XML answers, read with XmlLite into a small tree. Answers come from the network, so the
// reader is strict and bounded: no DTD, a depth limit, a read count bounded by the input's size
// (Wine's XmlLite repeats the last node forever on a cut-off document), and a document counts only
// when its root element is closed.
#pragma once

#include "Status.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarven::s3 {

struct XmlElement {
    std::wstring name;  // local name, namespace prefix dropped
    std::wstring text;  // character data directly inside the element
    std::vector<XmlElement> children;

    const XmlElement* Child(std::wstring_view childName) const;
    std::vector<const XmlElement*> Children(std::wstring_view childName) const;
    std::wstring ChildText(std::wstring_view childName) const;  // empty when absent
};

// utf8: the answer's bytes, with or without an XML declaration and byte-order mark.
// Fails with MalformedAnswer and a sentence saying why.
Status ParseXml(std::string_view utf8, XmlElement* root) noexcept;

}  // namespace tarven::s3
