/*
 * Holds the dialog layouts and the menu string as constant tables without behaviour of their own.
 * Each accessor builds its table on the first call and then returns a reference to that same
 * object, so a dialog can keep the reference for its whole life instead of copying the table.
 * Positions and sizes are in dialog units, which the reader of a table must scale by the base
 * units of the dialog font before they mean pixels.
 */
#include "DialogTables.h"

#include "resource.h"

// Item order carries meaning, since it sets creation, tab and z order. The up-down item must stay
// directly behind the index edit, because UDS_AUTOBUDDY takes the previous control in z order as
// the partner whose number it sets. Trigger starts with WS_DISABLED, in step with a dialog that
// opens in the not-recording state.
const DialogTemplate& LoggerDemoDialogTemplate()
{
    // The groups keep a margin of 7 units: 7 + 353 ends at 360 of 367 across, and 266 + 54 ends at
    // 320 of 327 down. A new dialog size has to move them too.
    static const DialogTemplate tpl{
        IDD_LOGGERDEMO_DIALOG, "Demoprogramm für VKT_API.DLL", 367, 327, "MS Shell Dlg", 8,
        DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_EX_APPWINDOW,
        {
            {IDC_STATIC, ItemKind::GroupBox, "2. Plug-Status", 142, 3, 218, 32, 0},
            {IDC_PLUGSTATE, ItemKind::Static, "", 209, 15, 142, 8, 0},
            {IDC_STATIC, ItemKind::GroupBox, "1. DLL-Version", 7, 3, 131, 32, 0},
            {IDC_DLLVERSION, ItemKind::Static, "", 26, 14, 103, 8, 0},
            {IDC_STATIC, ItemKind::GroupBox, "3. Aufzeichnen", 7, 35, 353, 44, 0},
            {IDC_BTN_STARTSTOP, ItemKind::PushButton, "Start", 20, 60, 50, 14, WS_TABSTOP},
            {IDC_BTN_TRIGGER, ItemKind::PushButton, "Trigger", 75, 60, 50, 14, WS_TABSTOP | WS_DISABLED},
            {IDC_STATIC, ItemKind::GroupBox, "4. Datei-Info: (Anzahl von Dateien)", 7, 80, 353, 32, 0},
            {IDC_BTN_GETINFO, ItemKind::PushButton, "GetInfo", 20, 90, 50, 14, WS_TABSTOP},
            {IDC_FILECOUNT, ItemKind::Static, "", 76, 94, 217, 8, 0},
            {IDC_STATIC, ItemKind::GroupBox, "5. Datei-Info: (Bekomme Dateiverzeichnis)", 7, 117, 353, 148, 0},
            {IDC_BTN_GETDIR, ItemKind::PushButton, "GetDir", 20, 129, 50, 14, WS_TABSTOP},
            {IDC_DIR_STATUS, ItemKind::Static, "", 76, 133, 216, 8, 0},
            {IDC_LIST_RECORDS, ItemKind::ListView, nullptr, 20, 146, 330, 114,
             LVS_REPORT | LVS_ALIGNLEFT | WS_BORDER | WS_TABSTOP},
            {IDC_STATIC, ItemKind::GroupBox, "6. Download", 7, 266, 353, 54, 0},
            {IDC_EDIT_INDEX, ItemKind::Edit, "", 20, 279, 40, 14, ES_READONLY | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {IDC_SPIN_INDEX, ItemKind::UpDown, nullptr, 59, 279, 11, 14,
             UDS_AUTOBUDDY | UDS_ALIGNRIGHT | UDS_SETBUDDYINT | UDS_WRAP | UDS_ARROWKEYS},
            {IDC_BTN_DOWNLOAD, ItemKind::PushButton, "Start", 75, 279, 50, 14, WS_TABSTOP},
            {IDC_PROGRESS, ItemKind::Static, "0%", 135, 282, 157, 8, SS_CENTER},
            {IDC_BTN_DELETEALL, ItemKind::PushButton, "Lösche alles", 300, 129, 50, 14, WS_TABSTOP},
            {IDC_BTN_READPLUG, ItemKind::PushButton, "Auslesen", 156, 13, 50, 14, WS_TABSTOP},
            {IDC_BTN_DOWNLOAD2, ItemKind::PushButton, "Start2", 75, 297, 50, 14, WS_TABSTOP},
            {IDC_BTN_STATUS, ItemKind::PushButton, "Status", 201, 60, 50, 14, WS_TABSTOP},
            {IDC_STATUS, ItemKind::Static, "", 256, 49, 97, 25, 0},
            {IDC_RECORD_RESULT, ItemKind::Static, "", 132, 66, 67, 8, 0},
            {IDC_STATIC, ItemKind::Static, "0=Stopped 1=Recording 2=Waiting for Stop 3=Waiting for Record",
             20, 46, 230, 8, 0},
            {IDC_CHK_DEBUGAPI, ItemKind::CheckBox, "Debug API", 26, 24, 50, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
        }};
    return tpl;
}

// The icon item names its picture in the ninth value and has no text; the other items leave that
// value at its default of 0.
const DialogTemplate& AboutDialogTemplate()
{
    static const DialogTemplate tpl{
        IDD_ABOUTBOX, "Info über LoggerDemo", 280, 81, "MS Shell Dlg", 8,
        DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
        {
            {IDC_STATIC, ItemKind::Icon, nullptr, 15, 15, 21, 20, 0, IDR_MAINFRAME},
            {IDC_STATIC, ItemKind::Static, "Demoprogramm für VKT_API.DLL", 44, 14, 170, 8, SS_NOPREFIX},
            {IDC_STATIC, ItemKind::Static, "V1.06  24.04.2008", 44, 28, 170, 8, 0},
            {IDC_STATIC, ItemKind::Static, "V1.00  07.05.2007  NEU: Grundversion", 44, 44, 232, 8, 0},
            {IDC_STATIC, ItemKind::Static, "V1.01  08.05.2007  BUG: Dateiendung unbenannt in von qz0 in qz3",
             44, 54, 232, 8, 0},
            {IDC_STATIC, ItemKind::Static, "V1.02  10.05.2007  NEU: Funktion VKT_RecordGetStatus(...)",
             44, 64, 232, 8, 0},
            {IDOK, ItemKind::DefPushButton, "OK", 226, 7, 50, 16, WS_GROUP | WS_TABSTOP},
        }};
    return tpl;
}

// An ampersand marks the letter after it as the menu mnemonic, here the I.
const std::vector<ResourceString>& ResourceStrings()
{
    static const std::vector<ResourceString> strings{
        {IDS_ABOUTBOX, "&Info über LoggerDemo..."},
    };
    return strings;
}
