// What the benchmark programs share: a clock, the platform-floor listing loop, the plain
// directory walk, and one JSON line per measurement on standard output for bench/run.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tarven::bench {

double NowMs();

// Prints {"probe": probe, "n": n, "ms": [...], extra} as one line.
void Report(const char* probe, long long n, const std::vector<double>& samples, const std::string& extra = {});

// A directory walk with FindFirstFileW/FindNextFileW, nothing else: the entries it saw.
size_t WalkDirectory(const std::wstring& folder);

// The platform's floor for a listing: the same List requests the extension sends, over the pipe,
// each answer read in large reads, handed to XmlLite as ASCII and walked node by node, doing
// nothing but finding <More>. Returns the number of <Entry> elements seen, or -1 on a failed exchange.
long long BareListing(const std::wstring& folderPath);

// One request to the running companion over its pipe and its whole answer; false when the
// exchange failed.
bool Exchange(const std::wstring& request, std::wstring& answer);

std::string Narrow(const std::wstring& text);
int ToInt(const wchar_t* text);

}  // namespace tarven::bench
