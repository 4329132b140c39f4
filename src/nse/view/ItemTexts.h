// The texts of the view's Size and Date modified cells, as Explorer's Details view writes them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace tarven {

// A size in whole kilobytes, rounded up, with the user's digit grouping: "0 KB", "1 KB" for 1 to
// 1024 bytes, "3,210 KB". Negative sizes (no store sends them) read as 0.
std::wstring FormatKilobytes(int64_t bytes);
// A UTC time in the user's time zone and the user's short date and time formats
// ("01/05/2024 11:20"); empty for a zero time.
std::wstring FormatLocalTime(const FILETIME& utc);

}  // namespace tarven
