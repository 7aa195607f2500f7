// Resource ids of LoggerDemo: dialogs, strings, icon and controls.
#pragma once

#define IDD_ABOUTBOX            100
#define IDS_ABOUTBOX            101
#define IDD_LOGGERDEMO_DIALOG   102
#define IDR_MAINFRAME           128

#define IDC_PLUGSTATE           1001
#define IDC_LIST_RECORDS        1002
#define IDC_EDIT_INDEX          1003
#define IDC_DLLVERSION          1004
#define IDC_BTN_STARTSTOP       1007
#define IDC_BTN_TRIGGER         1008
#define IDC_RECORD_RESULT       1010
#define IDC_BTN_GETINFO         1012
#define IDC_FILECOUNT           1013
#define IDC_BTN_GETDIR          1014
#define IDC_DIR_STATUS          1015
#define IDC_SPIN_INDEX          1016
#define IDC_BTN_DOWNLOAD        1017
#define IDC_PROGRESS            1019
#define IDC_BTN_DELETEALL       1021
#define IDC_BTN_READPLUG        1022
#define IDC_BTN_DOWNLOAD2       1024
#define IDC_BTN_STATUS          1025
#define IDC_STATUS              1026
#define IDC_CHK_DEBUGAPI        1033

#define IDC_STATIC              (-1)
#define IDOK                    1
#define IDCANCEL                2

// System-menu command of the About entry; the low four bits belong to the system.
#define IDM_ABOUTBOX            0x0010
#define SC_CLOSE                0xF060
