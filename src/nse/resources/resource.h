// Symbolic ids of the module's resources. The numbers are fixed: the registration names the
// module's first icon group for the root's icon, and the strings are looked up by number.
#pragma once

// String table.
#define IDS_PROJECTNAME 100   // replaces PROJECTNAME in the registration scripts
#define IDS_ROOTNAME 101      // the root folder's display name
#define IDS_INFOTIP 102       // info tip and status bar text
#define IDS_DESCRIPTION 104   // the namespace entry's name under the Desktop
#define IDS_VIEWCLASS 105     // the view window's class name

// Icon groups. 201 must stay the lowest: icon index 0 of the module is the root's icon.
#define IDI_ROOT 201
#define IDI_FOLDER_CLOSED 211
#define IDI_FOLDER_OPEN 212
#define IDI_FILE 214
#define IDI_BUCKET 215
