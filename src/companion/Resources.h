// Resource identifiers of TarvenCompanion.exe.
#pragma once

#define IDD_MAIN 100
#define IDD_TEXT 101
#define IDD_ACL 102
#define IDD_INFO 103

#define IDC_STATUS 1001
#define IDC_QUIT 1002
#define IDC_PROMPT 1003
#define IDC_TEXT 1004
#define IDC_INFO 1005
#define IDC_ACL_PRIVATE 1010
#define IDC_ACL_PUBLIC_READ 1011
#define IDC_ACL_PUBLIC_READ_WRITE 1012
#define IDC_ACL_AUTHENTICATED_READ 1013
