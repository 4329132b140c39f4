// Identifiers of the module's resources. The texts live in Strings.rc; these numbers are
// referenced by the registration script and by other programs (the view class name), so they
// never change.
#pragma once

#define IDS_PROJECTNAME 100   // "Tarven NSE"
#define IDS_ROOTNAME 101      // "Tarven Nse": the root's display name, prefix of full names
#define IDS_VERSION 102       // "Tarven NSE 1.4.0 R 121": info tip, status bar
#define IDS_DESCRIPTION 104   // "Tarven S3": the namespace entry under the Desktop
#define IDS_VIEWCLASS 105     // "TarvenViewClass": the view window class
