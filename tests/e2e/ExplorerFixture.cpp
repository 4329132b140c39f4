/*
 * Registers the built DLL before the first test and unregisters it after the last. The trace
 * monitor writes into m_work, so it starts after that directory exists and stops before it is
 * removed. GoogleTest owns the environment object.
 */
#include "ExplorerFixture.h"

namespace tarven::test {

void ProductEnvironment::SetUp() {
    const std::wstring dll = BinDir() + L"\\TarvenNSE.dll";
    ASSERT_EQ(RunToEnd(L"regsvr32.exe /s " + Quoted(dll), 60000), 0u) << "regsvr32 of the built DLL";
    m_work = std::make_unique<TempDir>();
    s_trace = std::make_unique<TraceLog>(*m_work / L"trace.txt");
    ASSERT_TRUE(s_trace->WaitReady()) << "the trace monitor's window";
}

void ProductEnvironment::TearDown() {
    s_trace.reset();
    RunToEnd(L"regsvr32.exe /s /u " + Quoted(BinDir() + L"\\TarvenNSE.dll"), 60000);
    m_work.reset();
}

namespace {
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ProductEnvironment);
}  // namespace

}  // namespace tarven::test
