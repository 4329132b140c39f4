// Turns one request into one answer: reads it, checks that it has its command's form, carries it
// out against the store (asking the user through the companion's dialogs where the command needs
// it) and writes the answer. Every failure becomes a refusal that says what was wrong.
#pragma once

#include "Request.h"
#include "Settings.h"
#include "Store.h"

#include <string>

namespace tarven::companion {

// "/$/" followed by the components; a directory path may end in "/". Throws RequestError for a
// text that is not such a path.
S3Path ParseS3ItemPath(const std::wstring& text);
S3Path ParseS3DirPath(const std::wstring& text);

class Dispatcher {
public:
    Dispatcher(Store& store, Settings& settings, int pageSize)
        : m_store(store), m_settings(settings), m_pageSize(pageSize) {}

    // The answer text for a request text. Never throws.
    std::wstring Handle(const std::wstring& requestText) noexcept;

private:
    std::wstring Dispatch(const Request& request);
    std::wstring List(const Request& request);
    std::wstring Upload(const Request& request);
    std::wstring Transfer(const Request& request, bool toPC);
    std::wstring MkDir(const Request& request);
    std::wstring ReadAcl(const Request& request);
    std::wstring ItemListCommand(const Request& request);
    std::wstring NewFolderName(const Request& request);

    Store& m_store;
    Settings& m_settings;
    int m_pageSize;
};

}  // namespace tarven::companion
