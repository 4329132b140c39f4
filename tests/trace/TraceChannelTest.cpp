// The trace channel's exact lines, caught by a window titled "Plurbit" in this process.
#include "trace/Bug.h"

#include "pidl/PidlManager.h"
#include "support/TestSupport.h"
#include "support/TraceCatcher.h"
#include "pidl/PidlTrace.h"

#include <gtest/gtest.h>

using namespace tarven;
using namespace tarven::test;

namespace {

// Each test gets a fresh fixture, and with it a fresh catcher window, so lines from one test never
// show up in the next. The calls under test run on the thread that made the catcher, so a line is
// in `traces` as soon as the call returns and no test has to pump messages.
class TraceChannelTest : public testing::Test {
protected:
    void SetUp() override { EnsureModule(); }

    unique_pidl Item(const wchar_t* name, const wchar_t* folder) {
        ItemRecord record;
        record.Name = name;
        record.Folder = folder;
        return unique_pidl(pm.Create(record));
    }
    // The bucket "bk" and the folder "f" below it.
    unique_pidl BucketAndFolder() {
        // Concatenate builds a new list of both items. The two single-item lists are freed on
        // return, so the caller owns just the joined one, which the trace prints as "bk/f".
        unique_pidl bucket = Item(L"bk", L"3");
        unique_pidl folder = Item(L"f", L"1");
        return unique_pidl(pm.Concatenate(bucket.get(), folder.get()));
    }

    CPidlManager pm;
    TraceCatcher traces;
};

}  // namespace

// The arguments come as id, level, source line, message, while the text starts with the line:
// (102, 4000, 176) gives "ln: 176: wo= 102 / 4000". A null list prints as ROOT, and values print
// as lower-case hex without padding, so 255 becomes "ff". The GUID's parts are unpadded too: the
// bytes C0 00 come out as "c00".
TEST_F(TraceChannelTest, EveryVariantsLine) {
    unique_pidl chain = BucketAndFolder();
    ASSERT_TRUE(chain);
    TracePidl(102, 4000, 176, L"CDropTarget::Drop", chain.get());
    TracePidl(154, 3000, 949, L"S3ShellView::OnItemActivated for ", nullptr);
    TracePidlValue(chain.get(), 101, 0, 395, L"S3NSEFolder::GetAttributesOf att ", 0xA0000000u);
    Trace().TraceValue(9000, 4000, 35, L"CreatePipeAndListen hPipe: ", 0xFFFFFFFFu);
    Trace().TraceValue(9000, 4000, 41, L"CreatePipeAndListen error: ", 0);
    Trace().TraceValue(9000, 4000, 41, L"CreatePipeAndListen error: ", 255);
    Trace().TraceGuid(481, 4000, 668, L"S3NSEFolder::GetUIObjectOf -- *** Unknown Interface Called *** ",
                      IID_IDataObject);
    // The numbers in the expected line are the clipboard format, aspect, lindex and tymed in
    // decimal: CF_HDROP is 15, DVASPECT_CONTENT 1, then -1, and TYMED_HGLOBAL 1.
    const FORMATETC hdrop{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    Trace().TraceFormat(151, 4000, 134, L"S3DataObject::GetData -- LookUp Ok", hdrop);

    EXPECT_EQ(traces.Texts(),
              (std::vector<std::wstring>{
                  L"ln: 176: wo= 102 / 4000  CDropTarget::Drop--Pidl: bk/f",
                  L"ln: 949: wo= 154 / 3000  S3ShellView::OnItemActivated for --Pidl: ROOT",
                  L"ln: 395: wo= 101 / 0  S3NSEFolder::GetAttributesOf att  pidl: bk/f -- a0000000",
                  L"ln: 35: wo= 9000 / 4000  CreatePipeAndListen hPipe: -- ffffffff",
                  L"ln: 41: wo= 9000 / 4000  CreatePipeAndListen error: -- 0",
                  L"ln: 41: wo= 9000 / 4000  CreatePipeAndListen error: -- ff",
                  L"ln: 668: wo= 481 / 4000  S3NSEFolder::GetUIObjectOf -- *** Unknown Interface Called *** "
                  L"{10e-0-0-c00-0000046}",
                  L"ln: 134: wo= 151 / 4000  S3DataObject::GetData -- LookUp Ok--Format: 15 1 -1 1 ",
              }));
}

TEST_F(TraceChannelTest, EachLineCarriesTheSendersProcessIdAndItsZero) {
    Trace().TraceValue(-5, -1, -2, L"m", 1);
    ASSERT_EQ(traces.Lines().size(), 1u);
    const TraceLine& line = traces.Lines()[0];
    EXPECT_EQ(line.text, L"ln: -2: wo= -5 / -1  m-- 1");
    EXPECT_EQ(line.senderPid, GetCurrentProcessId());
    // cbData counts bytes and includes the final zero: 26 characters plus the zero, at two bytes
    // each, make 54.
    EXPECT_EQ(line.bytes, (line.text.size() + 1) * sizeof(wchar_t));
    EXPECT_TRUE(line.zeroTerminated);
}

// The limit is inclusive and compared as a signed number: 5200 goes out, 5201 does not, and
// negative levels down to INT_MIN pass.
TEST_F(TraceChannelTest, FilterByLevel) {
    struct Case {
        int level;
        bool sent;
    };
    for (const Case& c : {Case{5200, true}, Case{5201, false}, Case{0, true}, Case{-1, true},
                          Case{INT_MIN, true}, Case{8000, false}, Case{49000, false}, Case{INT_MAX, false}}) {
        SCOPED_TRACE(c.level);
        // Lines pile up in the catcher, so without this the count below would include earlier
        // levels.
        traces.Clear();
        Trace().TraceValue(1, c.level, 1, L"v", 1);
        TracePidl(1, c.level, 1, L"p", nullptr);
        Trace().TraceGuid(1, c.level, 1, L"g", IID_IUnknown);
        EXPECT_EQ(traces.Lines().size(), c.sent ? 3u : 0u);
    }
}

TEST_F(TraceChannelTest, FormatsGiveOneLinePerPair) {
    const FORMATETC formats[] = {{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
                                 {49171, nullptr, DVASPECT_CONTENT, 0, TYMED_ISTREAM}};
    STGMEDIUM media[2] = {};
    media[0].tymed = TYMED_HGLOBAL;
    // The low 32 bits, 0x123, are what the line prints, in decimal: 291.
    media[0].hGlobal = reinterpret_cast<HGLOBAL>(static_cast<UINT_PTR>(0x100000123));   // high bits dropped
    media[1].tymed = TYMED_NULL;
    Trace().TraceFormats(120, 5000, 81, L"S3DataObject::_Init", formats, media, 2);
    EXPECT_EQ(traces.Texts(),
              (std::vector<std::wstring>{
                  L"ln: 81: wo= 120 / 5000  S3DataObject::_Init--Format: 15 1 -1 1  Medium: 1 291 ",
                  L"ln: 81: wo= 120 / 5000  S3DataObject::_Init--Format: 49171 1 0 4  Medium: 0 0 ",
              }));
    traces.Clear();
    // A count of zero or below sends nothing, even though the arrays are valid.
    Trace().TraceFormats(120, 5000, 81, L"S3DataObject::_Init", formats, media, 0);
    Trace().TraceFormats(120, 5000, 81, L"S3DataObject::_Init", formats, media, -3);
    EXPECT_TRUE(traces.Lines().empty());
}

// Uses no fixture, because the fixture's catcher would itself be the monitor window.
TEST(TraceChannelWithoutMonitor, EveryVariantReturnsQuietly) {
    // With a monitor open the calls would take the sending path and prove nothing about the case
    // without one.
    ASSERT_EQ(FindWindowW(nullptr, kTraceMonitorTitle), nullptr);
    const FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    TracePidl(1, 1, 1, L"m", nullptr);
    TracePidlValue(nullptr, 1, 1, 1, nullptr, 1);
    Trace().TraceValue(1, 1, 1, L"m", 1);
    Trace().TraceGuid(1, 1, 1, L"m", IID_IUnknown);
    Trace().TraceFormat(1, 1, 1, L"m", format);
    Trace().TraceFormats(1, 1, 1, L"m", &format, &medium, 1);
}
