/*
 * Tables of names pin how an S3 object name becomes one local file name that cannot leave the
 * staging directory or reach a device. StagingName replaces separators, control characters,
 * characters Windows refuses, and trailing dots and blanks with underscores, and puts an
 * underscore before a name that is a device. IsReservedDeviceName, the device rule by itself, has
 * its own table of names that do and do not count.
 */
#include "protocol/Staging.h"

#include <gtest/gtest.h>

using namespace tarven;

TEST(StagingName, MakesEveryS3NameASafeFileNameInTheStagingDirectory) {
    const struct {
        // A std::wstring rather than a pointer, so that a row can hold a null. The control
        // character row counts 12: eleven written characters and the literal's own terminator,
        // which gives four underscores after "tab_here".
        std::wstring name;
        // "nul " becomes "nul_", which is no device any more and gets no prefix; "nul .txt" keeps
        // its inner blank and does get one.
        std::wstring staged;
    } cases[] = {
        {L"report.pdf", L"report.pdf"},
        {L"a b (1).txt", L"a b (1).txt"},
        {L"..\\..\\Windows\\x.dll", L".._.._Windows_x.dll"},
        {L"../etc/passwd", L".._etc_passwd"},
        {L"C:\\evil", L"C__evil"},
        {L"a*b?c\"d<e>f|g:h/i\\j", L"a_b_c_d_e_f_g_h_i_j"},
        {std::wstring(L"tab\there\x01\x1f\x7f", 12), L"tab_here___\x5f"},
        {L"trailing.", L"trailing_"},
        {L"trailing. . ", L"trailing____"},
        {L"", L"_"},
        {L".", L"_"},
        {L"..", L"_"},
        {L"...", L"___"},
        {L"CON", L"_CON"},
        {L"con.txt", L"_con.txt"},
        {L"Lpt9.tar.gz", L"_Lpt9.tar.gz"},
        {L"COM1", L"_COM1"},
        {L"COM0", L"COM0"},
        {L"COM10", L"COM10"},
        {L"CONSOLE", L"CONSOLE"},
        {L"nul ", L"nul_"}, {L"nul .txt", L"_nul .txt"},
        // the superscript-digit forms Windows reserves as well
        {L"COM\x00B9.txt", L"_COM\x00B9.txt"},
        {L"com\x00B2", L"_com\x00B2"},
        {L"LPT\x00B3.tar.gz", L"_LPT\x00B3.tar.gz"},
        {L"COM\x2074", L"COM\x2074"},   // superscript four is no device
        {L"COM\x00B9\x00B9", L"COM\x00B9\x00B9"},
        {L"\x00e9t\x00e9 \x6587\x4ef6.txt", L"\x00e9t\x00e9 \x6587\x4ef6.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StagingName(c.name), c.staged) << std::string(c.name.begin(), c.name.end());
    }
}

// Only the part before the first dot counts, in any letter case and without its trailing blanks; a
// leading blank or dot makes it an ordinary name.
TEST(StagingName, ReservedDeviceNames) {
    const struct {
        const wchar_t* name;
        bool reserved;
    } cases[] = {
        {L"CON", true},        {L"prn", true},         {L"Aux.h", true},       {L"NUL.tar.gz", true},
        {L"con .txt", true},   {L"COM1", true},        {L"com9.log", true},    {L"LPT5", true},
        {L"COM\x00B9", true},  {L"lpt\x00B2.txt", true}, {L"COM\x00B3 .x", true},
        {L"COM0", false},      {L"LPT10", false},      {L"CONSOLE", false},    {L"CO", false},
        {L"", false},          {L".con", false},       {L" CON", false},       {L"COM\x2074", false},
        {L"COM\x2079", false}, {L"COMx", false},       {L"LPT\x00B9\x00B9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsReservedDeviceName(c.name), c.reserved) << testing::PrintToString(std::wstring(c.name));
}
