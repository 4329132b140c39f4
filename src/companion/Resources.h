// Resource identifiers of TarvenCompanion.exe.
#pragma once

#define IDD_MAIN 100
#define IDD_TEXT 101
#define IDD_ACL 102
#define IDD_INFO 103
#define IDD_ACCOUNT 104

// The notification-area icon (root.ico of the extension, the "Tarven S3" folder's own).
#define IDI_COMPANION 200

// The account window ("Account - Tarven").
#define IDC_ACC_NAME 1101
#define IDC_ACC_INUSE 1102
#define IDC_ACC_KIND_LOCAL 1103
#define IDC_ACC_KIND_AWS 1104
#define IDC_ACC_KIND_OTHER 1105
#define IDC_ACC_KIND_LOCAL_NOTE 1106
#define IDC_ACC_KIND_AWS_NOTE 1107
#define IDC_ACC_KIND_OTHER_NOTE 1108
#define IDC_ACC_FOLDER 1109
#define IDC_ACC_PRESET 1110
#define IDC_ACC_ENDPOINT 1111
#define IDC_ACC_REGION 1112
#define IDC_ACC_PATH_STYLE 1113
#define IDC_ACC_VHOST 1114
#define IDC_ACC_VHOST_DOMAIN 1115
#define IDC_ACC_KEYS_TYPED 1116
#define IDC_ACC_KEYS_PROFILE 1117
#define IDC_ACC_KEY_ID 1118
#define IDC_ACC_SECRET 1119
#define IDC_ACC_SECRET_NOTE 1120
#define IDC_ACC_PROFILE 1121
#define IDC_ACC_RESULT 1122
#define IDC_ACC_TEST 1123
#define IDC_ACC_SAVE 1124
#define IDC_ACC_USE 1125
#define IDC_ACC_DELETE 1126

// The commands of the notification-area icon's menu: WM_COMMAND to its window.
#define IDM_TRAY_OPEN 3001
#define IDM_TRAY_TRANSFERS 3002
#define IDM_TRAY_ACCOUNT 3003
#define IDM_TRAY_TRACE 3004
#define IDM_TRAY_ABOUT 3005
#define IDM_TRAY_QUIT 3006

#define IDC_STATUS 1001
#define IDC_QUIT 1002
#define IDC_PROMPT 1003
#define IDC_TEXT 1004
#define IDC_INFO 1005
#define IDC_ACL_PRIVATE 1010
#define IDC_ACL_PUBLIC_READ 1011
#define IDC_ACL_PUBLIC_READ_WRITE 1012
#define IDC_ACL_AUTHENTICATED_READ 1013
// The question when an opened file was saved but its object changed on the server meanwhile.
#define IDC_CONFLICT_REPLACE 1020
#define IDC_CONFLICT_KEEP_BOTH 1021
#define IDC_CONFLICT_KEEP_SERVER 1022
// The text of the conflict question and of the upload notice: the static control id a message
// box gives its text, so that whatever reads message boxes reads these too.
#define IDC_MESSAGE_TEXT 0xFFFF

// The transfers window's rows: slot s's controls are IDC_TRANSFER_ROW + s * IDC_TRANSFER_STRIDE
// plus one of the parts below.
#define IDC_TRANSFER_ROW 2000
#define IDC_TRANSFER_STRIDE 10
#define IDC_TRANSFER_OPERATION 0
#define IDC_TRANSFER_ITEM 1
#define IDC_TRANSFER_STATE 2
#define IDC_TRANSFER_BAR 3
#define IDC_TRANSFER_CANCEL 4
#define IDC_TRANSFER_RETRY 5
#define IDC_TRANSFER_BYTES 6
#define IDC_TRANSFER_SPEED 7
#define IDC_TRANSFER_LEFT 8
#define IDC_TRANSFER_OPEN_FOLDER 9
#define IDC_TRANSFER(slot, part) (IDC_TRANSFER_ROW + (slot) * IDC_TRANSFER_STRIDE + (part))
