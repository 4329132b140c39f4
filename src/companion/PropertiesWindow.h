// The commands behind the extension's Properties and Copy link: the properties window of the
// selected items (an object's facts and metadata, a folder's or bucket's totals, the ACL on a
// page of its own), and a presigned address of each selected file put on the clipboard.
#pragma once

#include "Request.h"
#include "Store.h"

#include <windows.h>

#include <string>
#include <vector>

namespace tarven::companion {

// S3Properties: opens the window on a thread of its own and answers at once.
std::wstring PropertiesCommand(Store& store, const Request& request);
// S3CopyLink: without items, whether the store makes links at all (ok, or a refusal saying why
// not), so that the extension offers the command only where it works; with items, asks how long
// the links should work, puts them on the clipboard and says until when they work. The answer's
// Value is the text put on the clipboard.
std::wstring CopyLinkCommand(Store& store, const Request& request);

// The owner named in the request when it is a window now; null otherwise.
HWND RequestOwner(const Request& request);
// The items of the item-list form (an empty PC Details, then one S3 Details per item).
std::vector<S3Path> RequestItems(const Request& request);

// "1 hour", "1 day", "7 days": how long a link works, and the dialog's choice.
inline constexpr unsigned kLinkDurations[] = {3600, 24 * 3600, 7 * 24 * 3600};
inline constexpr wchar_t kCopyLinkCaption[] = L"Copy link - Tarven";
inline constexpr wchar_t kLinkCopiedCaption[] = L"Link copied - Tarven";
#define IDC_LINK_HOUR 1201
#define IDC_LINK_DAY 1202
#define IDC_LINK_WEEK 1203

// The properties window's caption starts so; its controls.
inline constexpr wchar_t kPropertiesCaption[] = L"Properties - ";
#define IDC_PROP_TABS 1300
#define IDC_PROP_FACTS 1301
#define IDC_PROP_CONTENTTYPE 1302
#define IDC_PROP_CACHECONTROL 1303
#define IDC_PROP_DISPOSITION 1304
#define IDC_PROP_STORAGECLASS 1305
#define IDC_PROP_METADATA 1306
#define IDC_PROP_APPLY 1307
#define IDC_PROP_STOP 1308
#define IDC_PROP_ACL 1309
#define IDC_PROP_SETACL 1310
#define IDC_PROP_STATUS 1311
#define IDC_PROP_LABEL_FIRST 1320   // the labels of the fields, 1320 to 1324

// The text of a size as the properties window shows it: "3,287,040 bytes (3.13 MB)".
std::wstring SizeText(uint64_t bytes);
// "name: value" lines, one per user metadata entry, and back; a line without ':' is refused.
std::wstring MetadataText(const std::vector<std::pair<std::wstring, std::wstring>>& metadata);
bool ParseMetadataText(const std::wstring& text, std::vector<std::pair<std::wstring, std::wstring>>& metadata,
                       std::wstring& error);

}  // namespace tarven::companion
