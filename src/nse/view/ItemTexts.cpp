#include "view/ItemTexts.h"

#include <cwchar>

namespace tarven {

std::wstring FormatKilobytes(int64_t bytes) {
    const uint64_t value = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    // Explorer's Details view: whole kilobytes, rounded up, so that a 1-byte file is not "0 KB".
    const uint64_t kilobytes = value / 1024 + (value % 1024 ? 1 : 0);
    wchar_t digits[32] = {};
    _snwprintf(digits, 31, L"%llu", static_cast<unsigned long long>(kilobytes));
    // The user's grouping and separator, no decimals: the number format of the locale with its
    // digit count set to zero.
    wchar_t grouped[64] = {};
    NUMBERFMTW format{};
    wchar_t decimal[8] = L".";
    wchar_t thousand[8] = L",";
    wchar_t grouping[16] = L"3;0";
    GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, decimal, 8);
    GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STHOUSAND, thousand, 8);
    GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SGROUPING, grouping, 16);
    format.NumDigits = 0;
    format.LeadingZero = 1;
    // "3;0" means groups of three; "3;2;0" (India) three then twos. Grouping takes the figures
    // as one number: 3 for "3;0", 32 for "3;2;0".
    format.Grouping = 0;
    for (const wchar_t* g = grouping; *g; ++g) {
        if (*g >= L'1' && *g <= L'9') format.Grouping = format.Grouping * 10 + static_cast<UINT>(*g - L'0');
    }
    if (format.Grouping == 0) format.Grouping = 3;
    format.lpDecimalSep = decimal;
    format.lpThousandSep = thousand;
    format.NegativeOrder = 1;
    std::wstring number = digits;
    if (GetNumberFormatW(LOCALE_USER_DEFAULT, 0, digits, &format, grouped, 63) > 0) number = grouped;
    return number + L" KB";
}

std::wstring FormatLocalTime(const FILETIME& utc) {
    if (utc.dwLowDateTime == 0 && utc.dwHighDateTime == 0) return {};
    SYSTEMTIME universal{};
    SYSTEMTIME local{};
    if (!FileTimeToSystemTime(&utc, &universal) || !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local))
        return {};
    wchar_t date[80] = {};
    wchar_t time[80] = {};
    if (GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &local, nullptr, date, 80) <= 0) return {};
    if (GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &local, nullptr, time, 80) <= 0) return date;
    return std::wstring(date) + L" " + time;
}

}  // namespace tarven
