// Long use, measured: folder opens and closes in one process through the built TarvenNSE.dll,
// and the companion serving many concurrent clients. Each reports what it counted before and
// after, so that a leak shows as growth.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace tarven::fuzz {

struct ProcessCounts {
    DWORD handles = 0;
    DWORD gdiObjects = 0;
    DWORD userObjects = 0;
    SIZE_T privateBytes = 0;
};
ProcessCounts CountsOf(HANDLE process);

struct OpenSoak {
    int opens = 0;
    int failures = 0;          // opens in which a step failed
    std::string firstFailure;
    ProcessCounts before;      // after the warm-up opens
    ProcessCounts after;
    HRESULT canUnload = E_FAIL;
    double seconds = 0;
};
// `opens` times: bind a bucket, enumerate it, make and destroy its view window, its item
// context menu and a data object of one item; the companion is started on a scratch store.
OpenSoak SoakFolderOpens(int opens);

struct CompanionSoak {
    uint64_t requests = 0;     // listings asked for by the well-behaved clients
    uint64_t wrong = 0;        // answers that were not the right listing or refusal
    uint64_t malformed = 0, idle = 0, vanished = 0;
    std::string firstWrong;
    ProcessCounts before;      // the companion's, after the warm-up
    ProcessCounts after;
    bool alive = false;
    double seconds = 0;
};
CompanionSoak SoakCompanion(uint64_t requests, int clients);

}  // namespace tarven::fuzz
