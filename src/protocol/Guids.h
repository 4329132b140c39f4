// The extension's fixed class identifiers. They are stored in the registry at registration and
// by Explorer in its own stores; they never change.
#pragma once

#include <guiddef.h>

namespace tarven {

// {1C9FEE35-7272-4A74-A997-ED628E815AF0}: the "Tarven S3" folder.
inline constexpr CLSID CLSID_TarvenFolder = {
    0x1c9fee35, 0x7272, 0x4a74, {0xa9, 0x97, 0xed, 0x62, 0x8e, 0x81, 0x5a, 0xf0}};
inline constexpr wchar_t kFolderClsidText[] = L"{1C9FEE35-7272-4A74-A997-ED628E815AF0}";

// {4AEB5648-8FA4-4383-91CA-0AACF9C1C960}: the folder's view.
inline constexpr CLSID CLSID_TarvenView = {
    0x4aeb5648, 0x8fa4, 0x4383, {0x91, 0xca, 0x0a, 0xac, 0xf9, 0xc1, 0xc9, 0x60}};
inline constexpr wchar_t kViewClsidText[] = L"{4AEB5648-8FA4-4383-91CA-0AACF9C1C960}";

}  // namespace tarven
