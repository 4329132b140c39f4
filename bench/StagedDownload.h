// One download staged the way a drag stages it, for the benchmarks that time downloads.
#pragma once

#include "module/Common.h"
#include "protocol/Staging.h"
#include "transfer/StagingFolder.h"
#include "transfer/TransferFormats.h"

#include <windows.h>

#include <string>

// Stages one download the way a drag does: into a folder of its own in the user's staging
// folder, which goes again afterwards. The bytes that arrived, or -1.
template <class Timed>
long long StagedDownload(const std::wstring& remotePath, Timed&& timed) {
    std::wstring folder;
    tarven::unique_handle hold;
    if (FAILED(tarven::NewStagingFolder(folder, hold))) return -1;
    tarven::TransferRecord record;
    record.RemotePath = remotePath;
    record.LocalPath = folder + tarven::StagingName(remotePath.substr(remotePath.find_last_of(L'/') + 1));
    timed(record);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const long long bytes = GetFileAttributesExW(record.LocalPath.c_str(), GetFileExInfoStandard, &data)
                                ? (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow
                                : -1;
    hold.reset();
    tarven::RemoveStagedTree(folder);
    return bytes;
}
