// The requests: the record that describes one command, the two S3 path forms, and the exact text
// of every request the extension sends to the companion, in the words of protocol/Vocabulary.h.
#pragma once

#include "link/ItemRecord.h"
#include "protocol/Vocabulary.h"   // CommandId, the command names, kS3RootMarker

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarven {

struct CommandRequest {
    CommandId Id = CmdNone;
    std::wstring CurrentDir;
    std::vector<ItemRecord> Items;
    std::wstring NewName;   // CmdS3Rename only
    // The window the command was asked from (S3Properties and S3CopyLink only); null for none.
    HWND Owner = nullptr;
};

// "/$/" + P, and "/$/" (P empty) or "/$/" + P + "/".
std::wstring MakeS3Path(std::wstring relativePath);
std::wstring MakeS3DirPath(std::wstring relativePath);

// folderPath is "/$/" for the root or a relative path.
std::wstring BuildListRequest(const std::wstring& folderPath, int more);
// Empty when the Id has no request form (0, 1, 2, and the values no command has).
std::wstring BuildCommandRequest(const CommandRequest& request);

}  // namespace tarven
