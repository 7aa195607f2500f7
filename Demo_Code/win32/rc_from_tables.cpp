// Writes LoggerDemo's resource script from the dialog tables that the Qt
// dialogs are built from, so that both faces show the same dialogs:
//   loggerdemo_rcgen > Demo_Code/win32/LoggerDemo.rc
#include "DialogTables.h"
#include "resource.h"

#include <cstdio>
#include <string>

namespace {

struct StyleName {
    unsigned bit;
    const char* name;
};

constexpr StyleName kItemStyles[] = {
    {WS_DISABLED, "WS_DISABLED"},         {WS_TABSTOP, "WS_TABSTOP"},
    {WS_BORDER, "WS_BORDER"},             {WS_GROUP, "WS_GROUP"},
    {SS_NOPREFIX, "SS_NOPREFIX"},         {ES_READONLY, "ES_READONLY"},
    {ES_AUTOHSCROLL, "ES_AUTOHSCROLL"},   {LVS_REPORT, "LVS_REPORT"},
    {LVS_ALIGNLEFT, "LVS_ALIGNLEFT"},     {UDS_AUTOBUDDY, "UDS_AUTOBUDDY"},
    {UDS_ALIGNRIGHT, "UDS_ALIGNRIGHT"},   {UDS_SETBUDDYINT, "UDS_SETBUDDYINT"},
    {UDS_WRAP, "UDS_WRAP"},               {UDS_ARROWKEYS, "UDS_ARROWKEYS"},
};

constexpr StyleName kDialogStyles[] = {
    {DS_MODALFRAME, "DS_MODALFRAME"}, {WS_POPUP, "WS_POPUP"},     {WS_VISIBLE, "WS_VISIBLE"},
    {WS_CAPTION, "WS_CAPTION"},       {WS_SYSMENU, "WS_SYSMENU"},
};

// A text in the script's quotes: quotes doubled, a line end as \n.
std::string Quoted(const char* text)
{
    std::string out = "\"";
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '"')
            out += "\"\"";
        else if (*p == '\n')
            out += "\\n";
        else
            out += *p;
    }
    return out + "\"";
}

std::string IdName(int id)
{
    switch (id) {
    case IDC_STATIC: return "IDC_STATIC";
    case IDOK: return "IDOK";
    case IDC_PLUGSTATE: return "IDC_PLUGSTATE";
    case IDC_LIST_RECORDS: return "IDC_LIST_RECORDS";
    case IDC_EDIT_INDEX: return "IDC_EDIT_INDEX";
    case IDC_DLLVERSION: return "IDC_DLLVERSION";
    case IDC_BTN_STARTSTOP: return "IDC_BTN_STARTSTOP";
    case IDC_BTN_TRIGGER: return "IDC_BTN_TRIGGER";
    case IDC_RECORD_RESULT: return "IDC_RECORD_RESULT";
    case IDC_BTN_GETINFO: return "IDC_BTN_GETINFO";
    case IDC_FILECOUNT: return "IDC_FILECOUNT";
    case IDC_BTN_GETDIR: return "IDC_BTN_GETDIR";
    case IDC_DIR_STATUS: return "IDC_DIR_STATUS";
    case IDC_SPIN_INDEX: return "IDC_SPIN_INDEX";
    case IDC_BTN_DOWNLOAD: return "IDC_BTN_DOWNLOAD";
    case IDC_PROGRESS: return "IDC_PROGRESS";
    case IDC_BTN_DELETEALL: return "IDC_BTN_DELETEALL";
    case IDC_BTN_READPLUG: return "IDC_BTN_READPLUG";
    case IDC_BTN_DOWNLOAD2: return "IDC_BTN_DOWNLOAD2";
    case IDC_BTN_STATUS: return "IDC_BTN_STATUS";
    case IDC_STATUS: return "IDC_STATUS";
    case IDC_CHK_DEBUGAPI: return "IDC_CHK_DEBUGAPI";
    default: return std::to_string(id);
    }
}

std::string Styles(unsigned style, const char* base)
{
    std::string out = base;
    for (const StyleName& s : kItemStyles)
        if (style & s.bit)
            out += std::string(" | ") + s.name;
    return out;
}

std::string Rect(const DialogItem& item)
{
    return std::to_string(item.x) + ", " + std::to_string(item.y) + ", " + std::to_string(item.cx) + ", " +
           std::to_string(item.cy);
}

// One control as a CONTROL statement: text, id, window class, styles, rectangle.
void WriteItem(const DialogItem& item)
{
    const std::string id = IdName(item.id);
    std::string line;
    switch (item.kind) {
    case ItemKind::Icon:
        line = "ICON            IDR_MAINFRAME, " + id + ", " + std::to_string(item.x) + ", " + std::to_string(item.y) +
               ", " + std::to_string(item.cx) + ", " + std::to_string(item.cy);
        break;
    case ItemKind::GroupBox:
        line = "CONTROL         " + Quoted(item.text) + ", " + id + ", \"Button\", " + Styles(item.style, "BS_GROUPBOX") +
               ", " + Rect(item);
        break;
    case ItemKind::Static:
        line = "CONTROL         " + Quoted(item.text) + ", " + id + ", \"Static\", " +
               Styles(item.style, (item.style & SS_CENTER) ? "SS_CENTER" : "SS_LEFT") + ", " + Rect(item);
        break;
    case ItemKind::PushButton:
        line = "CONTROL         " + Quoted(item.text) + ", " + id + ", \"Button\", " + Styles(item.style, "BS_PUSHBUTTON") +
               ", " + Rect(item);
        break;
    case ItemKind::DefPushButton:
        line = "CONTROL         " + Quoted(item.text) + ", " + id + ", \"Button\", " +
               Styles(item.style, "BS_DEFPUSHBUTTON") + ", " + Rect(item);
        break;
    case ItemKind::CheckBox:
        line = "CONTROL         " + Quoted(item.text) + ", " + id + ", \"Button\", " +
               Styles(item.style & ~BS_AUTOCHECKBOX, "BS_AUTOCHECKBOX") + ", " + Rect(item);
        break;
    case ItemKind::Edit:
        line = "CONTROL         " + Quoted(item.text) + ", " + id + ", \"Edit\", " + Styles(item.style, "ES_LEFT") + ", " +
               Rect(item);
        break;
    case ItemKind::ListView:
        line = "CONTROL         \"\", " + id + ", \"SysListView32\", " + Styles(item.style, "0") + ", " + Rect(item);
        break;
    case ItemKind::UpDown:
        line = "CONTROL         \"\", " + id + ", \"msctls_updown32\", " + Styles(item.style, "0") + ", " + Rect(item);
        break;
    }
    std::printf("    %s\n", line.c_str());
}

void WriteDialog(const DialogTemplate& tpl, const char* idName)
{
    std::string style;
    for (const StyleName& s : kDialogStyles)
        if (tpl.style & s.bit)
            style += (style.empty() ? "" : " | ") + std::string(s.name);
    // "MS Shell Dlg" with DS_SHELLFONT: the system's dialog face.
    style += " | DS_SHELLFONT";
    std::printf("%s DIALOGEX 0, 0, %d, %d\n", idName, tpl.cx, tpl.cy);
    std::printf("STYLE %s\n", style.c_str());
    if (tpl.style & WS_EX_APPWINDOW)
        std::printf("EXSTYLE WS_EX_APPWINDOW\n");
    std::printf("CAPTION %s\n", Quoted(tpl.caption).c_str());
    std::printf("FONT %d, %s, 0, 0, 0x1\n", tpl.pointSize, Quoted(tpl.fontFace).c_str());
    std::printf("BEGIN\n");
    for (const DialogItem& item : tpl.items)
        WriteItem(item);
    std::printf("END\n\n");
}

}  // namespace

int main()
{
    std::printf("// LoggerDemo's resources for the Windows build, written by loggerdemo_rcgen\n"
                "// from Demo_Code/DialogTables.cpp; the test demo_rc_matches_tables keeps the\n"
                "// two equal. Do not edit by hand: change the tables and run\n"
                "//   build/Demo_Code/loggerdemo_rcgen > Demo_Code/win32/LoggerDemo.rc\n"
                "#include <windows.h>\n"
                "#include <commctrl.h>\n"
                "#include \"resource.h\"\n"
                "#pragma code_page(65001)\n\n"
                "IDR_MAINFRAME ICON \"../res/LoggerDemo.ico\"\n"
                "// The application's manifest: common controls 6, the system's DPI.\n"
                "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"LoggerDemo.exe.manifest\"\n\n");
    WriteDialog(AboutDialogTemplate(), "IDD_ABOUTBOX");
    WriteDialog(LoggerDemoDialogTemplate(), "IDD_LOGGERDEMO_DIALOG");
    std::printf("STRINGTABLE\nBEGIN\n");
    for (const ResourceString& s : ResourceStrings())
        std::printf("    %s %s\n", s.id == IDS_ABOUTBOX ? "IDS_ABOUTBOX" : std::to_string(s.id).c_str(),
                    Quoted(s.text).c_str());
    std::printf("END\n");
    return 0;
}
