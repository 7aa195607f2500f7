// The dialog templates of LoggerDemo as data: one table per dialog (id,
// kind, text, rectangle in dialog units, styles), read by the Qt dialog
// builder and written out as the Windows resource script, so that the two
// faces show the same dialogs. The style names follow the resource
// compiler's; this header is never included together with <windows.h>.
#pragma once

#include <vector>

enum class ItemKind { GroupBox, Static, PushButton, DefPushButton, CheckBox, Edit, ListView, UpDown, Icon };

// Style bits of a template item; only those the program's templates use.
enum ItemStyle : unsigned {
    WS_DISABLED = 1u << 0,
    WS_TABSTOP = 1u << 1,
    WS_BORDER = 1u << 2,
    WS_GROUP = 1u << 3,
    SS_CENTER = 1u << 4,
    SS_NOPREFIX = 1u << 5,
    ES_READONLY = 1u << 6,
    ES_AUTOHSCROLL = 1u << 7,
    LVS_REPORT = 1u << 8,
    LVS_ALIGNLEFT = 1u << 9,
    UDS_AUTOBUDDY = 1u << 10,
    UDS_ALIGNRIGHT = 1u << 11,
    UDS_SETBUDDYINT = 1u << 12,
    UDS_WRAP = 1u << 13,
    UDS_ARROWKEYS = 1u << 14,
    BS_AUTOCHECKBOX = 1u << 15,
};

// Window styles of a template.
enum DialogStyle : unsigned {
    DS_MODALFRAME = 1u << 0,
    WS_POPUP = 1u << 1,
    WS_VISIBLE = 1u << 2,
    WS_CAPTION = 1u << 3,
    WS_SYSMENU = 1u << 4,
    WS_EX_APPWINDOW = 1u << 5,
};

struct DialogItem {
    int id;            // IDC_STATIC (-1) for items nobody looks up
    ItemKind kind;
    const char* text;  // UTF-8; for an icon, unused
    int x, y, cx, cy;  // dialog units
    unsigned style;
    int image = 0;     // icon resource of an icon item
};

struct DialogTemplate {
    int id;
    const char* caption;
    int cx, cy;        // client size in dialog units
    const char* fontFace;
    int pointSize;
    unsigned style;
    std::vector<DialogItem> items;  // creation, tab and z order
};

const DialogTemplate& LoggerDemoDialogTemplate();  // 102
const DialogTemplate& AboutDialogTemplate();       // 100

// The string table: id and UTF-8 text.
struct ResourceString {
    int id;
    const char* text;
};
const std::vector<ResourceString>& ResourceStrings();
