// LoggerDemo for Windows: dialogs 102 and 100 from the resource script, run
// with DialogBoxParam; the handlers are LoggerDemoLogic's, this file is their
// Win32 face. Linked against VKT_API.dll through its import library.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include "LoggerDemoLogic.h"
#include "resource.h"

#include <string>

namespace {

// Converts in two passes: the first call has no buffer and only measures, the second fills. The
// explicit length keeps the terminator out of the count, so "abc" gives n = 3. Empty text returns
// early because the API treats a length of zero as an error.
std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// The reverse of Wide, measured the same way because the lengths can differ: one umlaut is a
// single wide character but two bytes. The last two arguments have to be null for CP_UTF8.
std::string Utf8(const std::wstring& wide)
{
    if (wide.empty())
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Must be set before a CLoggerDemoDlg is constructed, because its constructor loads the icon from
// this module.
HINSTANCE g_instance = nullptr;

// Places a dialog where dialogs open: centred on its owner, or without one
// on the work area of its monitor, and kept within that work area. The
// templates' position 0, 0 would open it in the screen's corner.
void CentreDialog(HWND dialog)
{
    RECT placed;
    GetWindowRect(dialog, &placed);
    const int width = placed.right - placed.left;
    const int height = placed.bottom - placed.top;
    HWND owner = GetWindow(dialog, GW_OWNER);
    MONITORINFO monitor = {};
    // GetMonitorInfoW rejects the structure unless its size is filled in.
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(owner ? owner : dialog, MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT work = monitor.rcWork;
    RECT around = work;
    // A hidden or minimised owner has no useful place on the screen, so the work area stays the
    // reference.
    if (owner && IsWindowVisible(owner) && !IsIconic(owner))
        GetWindowRect(owner, &around);
    // On a work area from 0 to 1920, a dialog 400 wide opens at (0 + 1920 - 400) / 2 = 760.
    int left = (around.left + around.right - width) / 2;
    int top = (around.top + around.bottom - height) / 2;
    // Within the work area; a dialog larger than it keeps its top left corner there.
    if (left + width > work.right)
        left = work.right - width;
    // Tested after the right edge so that the left one wins: a dialog 2000 wide on 0 to 1920
    // starts at -40, is moved to -80 and ends at 0.
    if (left < work.left)
        left = work.left;
    if (top + height > work.bottom)
        top = work.bottom - height;
    if (top < work.top)
        top = work.top;
    SetWindowPos(dialog, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK AboutProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        CentreDialog(hDlg);
        return TRUE;
    case WM_COMMAND:
        // Escape and the title bar's close button arrive as IDCANCEL too, through the default
        // dialog handling.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(hDlg, LOWORD(wParam));
            return TRUE;
        }
        break;
    }
    return FALSE;
}

// Pairs one object with one dialog window. The handle is null until WM_INITDIALOG, so the
// overrides that reach controls are of use only from then on.
class CLoggerDemoDlg : public LoggerDemoLogic {
public:
    CLoggerDemoDlg()
        : m_hIcon(static_cast<HICON>(
              LoadImageW(g_instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR)))
    {
    }

    // Returns once EndDialog has been called, so the object outlives the window that holds a
    // pointer to it.
    INT_PTR DoModal()
    {
        return DialogBoxParamW(g_instance, MAKEINTRESOURCEW(IDD_LOGGERDEMO_DIALOG), nullptr, &DialogProc,
                               reinterpret_cast<LPARAM>(this));
    }

private:
    static INT_PTR CALLBACK DialogProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam)
    {
        // The object's address arrives as lParam of this message and is stored in the window for
        // the later ones. OnInitDialog depends on m_hWnd being set first.
        if (message == WM_INITDIALOG) {
            SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
            auto* self = reinterpret_cast<CLoggerDemoDlg*>(lParam);
            self->m_hWnd = hDlg;
            return self->OnInitDialog();
        }
        auto* self = reinterpret_cast<CLoggerDemoDlg*>(GetWindowLongPtrW(hDlg, DWLP_USER));
        // Messages such as WM_SETFONT come before WM_INITDIALOG, when no pointer is stored yet;
        // FALSE leaves them to the default handling.
        return self ? self->Handle(message, wParam, lParam) : FALSE;
    }

    BOOL OnInitDialog()
    {
        CentreDialog(m_hWnd);
        // FALSE asks for this window's own copy of the menu, which may be changed; TRUE would
        // reset it.
        HMENU sysMenu = GetSystemMenu(m_hWnd, FALSE);
        if (sysMenu) {
            wchar_t about[256] = {};
            // A missing or empty string leaves the menu as it is, without a stray separator.
            if (LoadStringW(g_instance, IDS_ABOUTBOX, about, 256) > 0 && about[0] != L'\0') {
                AppendMenuW(sysMenu, MF_SEPARATOR, 0, nullptr);
                AppendMenuW(sysMenu, MF_STRING, IDM_ABOUTBOX, about);
            }
        }
        SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
        SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
        // Comes before the logic's own start-up steps, so that a range they set is not
        // overwritten.
        SpinSetRange(0, 0);
        ShowDllVersion();
        InitRecordList();
        return TRUE;  // the focus goes to the first tab stop, button 1007
    }

    // TRUE means the message is dealt with, FALSE passes it to the default dialog handling.
    // WM_QUERYDRAGICON is the exception and returns a handle.
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam)
    {
        switch (message) {
        case WM_COMMAND:
            // Drops other notifications, such as an edit's change messages. Enter and Escape pass
            // because their code is 0, the same as BN_CLICKED.
            if (HIWORD(wParam) != BN_CLICKED)
                return FALSE;
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                // Enter (off a push button) and Escape end the dialog.
                EndDialog(m_hWnd, LOWORD(wParam));
                return TRUE;
            }
            return OnCommand(LOWORD(wParam)) ? TRUE : FALSE;
        case WM_TIMER:
            OnTimer(static_cast<unsigned>(wParam));
            return FALSE;  // and on to the default handling
        case WM_CLOSE:
            // Runs while the window and its controls still exist; EndDialog follows.
            OnClose();
            EndDialog(m_hWnd, IDCANCEL);
            return TRUE;
        case WM_SYSCOMMAND:
            // The system uses the low four bits itself, so 0x0012 still matches 0x0010. Other
            // commands, closing among them, need the default handling.
            if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
                DialogBoxParamW(g_instance, MAKEINTRESOURCEW(IDD_ABOUTBOX), m_hWnd, &AboutProc, 0);
                return TRUE;
            }
            return FALSE;
        case WM_PAINT:
            // Only the minimised window is painted here. BeginPaint clears the update region, so
            // calling it in the normal state would take the painting away from the default
            // handling.
            if (IsIconic(m_hWnd)) {
                PAINTSTRUCT ps;
                HDC dc = BeginPaint(m_hWnd, &ps);
                SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
                RECT rect;
                GetClientRect(m_hWnd, &rect);
                const int cxIcon = GetSystemMetrics(SM_CXICON);
                const int cyIcon = GetSystemMetrics(SM_CYICON);
                // The client rectangle starts at 0, 0, so right and bottom are its size. A width
                // of 36 and an icon of 32 give (36 - 32 + 1) / 2 = 2.
                DrawIcon(dc, (rect.right - cxIcon + 1) / 2, (rect.bottom - cyIcon + 1) / 2, m_hIcon);
                EndPaint(m_hWnd, &ps);
                return TRUE;
            }
            return FALSE;
        case WM_QUERYDRAGICON:
            // One of the few messages whose result a dialog procedure returns directly rather than
            // through DWLP_MSGRESULT.
            return reinterpret_cast<INT_PTR>(m_hIcon);
        }
        (void)lParam;
        return FALSE;
    }

    HWND Item(int id) const { return GetDlgItem(m_hWnd, id); }

    // The face.
    bool HasItem(int id) const override { return Item(id) != nullptr; }

    // The converted text is a temporary that lives until the call has ended, which is long enough
    // as the control takes its own copy.
    void SetItemText(int id, const std::string& text) override { SetDlgItemTextW(m_hWnd, id, Wide(text).c_str()); }

    std::string ItemText(int id) const override
    {
        // Holds 511 characters and the terminator; longer text is cut. The zeroed buffer makes an
        // absent control read as empty.
        wchar_t buffer[512] = {};
        GetDlgItemTextW(m_hWnd, id, buffer, 512);
        return Utf8(buffer);
    }

    void EnableItem(int id, bool enable) override
    {
        if (HWND item = Item(id)) {
            EnableWindow(item, enable ? TRUE : FALSE);
            // Paints what is pending at once, so the change shows even while a handler keeps the
            // message loop waiting.
            UpdateWindow(item);
        }
    }

    bool ItemHasFocus(int id) const override
    {
        HWND item = Item(id);
        // GetFocus knows only this thread's windows, so the answer is false while another program
        // has the focus.
        return item && GetFocus() == item;
    }

    // Through the dialog manager, which also makes a push button the default
    // one while it has the focus (Enter presses it).
    void FocusItem(int id) override
    {
        // TRUE says that wParam is a control's handle and not a direction to move in.
        if (HWND item = Item(id))
            SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item), TRUE);
    }

    bool IsItemChecked(int id) const override { return IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED; }

    unsigned StartTimer(unsigned id, unsigned milliseconds) override
    {
        // Without a callback the ticks arrive as WM_TIMER in Handle, with the id in wParam.
        // Starting a running id again replaces that timer, and 0 means failure.
        return static_cast<unsigned>(SetTimer(m_hWnd, id, milliseconds, nullptr));
    }

    void StopTimer(unsigned id) override { KillTimer(m_hWnd, id); }

    void ShowMessageBox(const std::string& text, const std::string& caption, unsigned type) override
    {
        // The box runs its own message loop, so a running timer still reaches OnTimer while it is
        // open.
        MessageBoxW(m_hWnd, Wide(text).c_str(), Wide(caption).c_str(), type);
    }

    bool AskSaveFileName(const SaveFileRequestData& request, std::string& path) override
    {
        // "desc|patterns|" with zero bytes for the bars, ending in two.
        std::string filter = request.filter;
        // "Text|*.txt|" becomes two strings, each with its closing zero; the zero appended
        // afterwards ends the list.
        for (char& c : filter)
            if (c == '|')
                c = '\0';
        filter += '\0';
        char file[MAX_PATH] = {};
        // Copies at most MAX_PATH - 1 characters and terminates them. The buffer is both the
        // suggested name and the place for the chosen one.
        lstrcpynA(file, request.fileName, MAX_PATH);
        OPENFILENAMEA ofn = {};
        ofn.lStructSize = sizeof ofn;
        ofn.hwndOwner = m_hWnd;
        ofn.lpstrFilter = filter.c_str();
        ofn.nFilterIndex = 1;
        ofn.lpstrFile = file;
        ofn.nMaxFile = MAX_PATH;
        ofn.lpstrDefExt = request.defaultExt;
        ofn.Flags = OFN_EXPLORER | request.flags;
        // Cancelling and failing both end here, with path unchanged.
        if (!GetSaveFileNameA(&ofn))
            return false;
        // The path is in the ANSI code page, not in UTF-8 like the item texts.
        path = file;
        return true;
    }

    bool HasList() const override { return Item(IDC_LIST_RECORDS) != nullptr; }

    // Deletes the rows; the columns stay.
    void ListClear() override { ListView_DeleteAllItems(Item(IDC_LIST_RECORDS)); }

    void ListAddColumn(int column, const ListColumn& layout) override
    {
        std::wstring heading = Wide(layout.heading);
        LVCOLUMNW col = {};
        col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        col.fmt = layout.align == ColumnAlign::Right    ? LVCFMT_RIGHT
                  : layout.align == ColumnAlign::Centre ? LVCFMT_CENTER
                                                      : LVCFMT_LEFT;
        // Pixels at 96 DPI: the program is aware of the system's DPI (its
        // manifest says so) and scales them as the dialog's font scales.
        HDC screen = GetDC(nullptr);
        // A width of 100 becomes 100 * 120 / 96 = 125 pixels at 120 DPI.
        col.cx = MulDiv(layout.width, GetDeviceCaps(screen, LOGPIXELSX), 96);
        ReleaseDC(nullptr, screen);
        col.pszText = heading.data();
        col.iSubItem = column;
        SendMessageW(Item(IDC_LIST_RECORDS), LVM_INSERTCOLUMNW, static_cast<WPARAM>(column),
                     reinterpret_cast<LPARAM>(&col));
    }

    void ListInsertRow(int row, const std::string (&texts)[kListColumnCount]) override
    {
        HWND list = Item(IDC_LIST_RECORDS);
        std::wstring first = Wide(texts[0]);
        LVITEMW item = {};
        item.mask = LVIF_TEXT;
        item.iItem = row;
        item.pszText = first.data();
        // The list reports the index it really used, for instance the last one when row lies
        // beyond the end, and the remaining texts must go to that index.
        const auto index = SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        // Starts at 1 because the text of column 0 belongs to the item itself.
        for (int column = 1; column < kListColumnCount; ++column) {
            std::wstring text = Wide(texts[column]);
            LVITEMW sub = {};
            sub.iSubItem = column;
            sub.pszText = text.data();
            SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&sub));
        }
    }

    void SpinSetRange(short lower, short upper) override
    {
        // The upper bound goes in the low word and the lower in the high word: 0 to 5 is sent as
        // 0x00000005.
        SendDlgItemMessageW(m_hWnd, IDC_SPIN_INDEX, UDM_SETRANGE, 0, MAKELPARAM(upper, lower));
    }

    void SpinSetPos(short pos) override { SendDlgItemMessageW(m_hWnd, IDC_SPIN_INDEX, UDM_SETPOS, 0, MAKELPARAM(pos, 0)); }

    // Cuts the program's path down to its bare name: C:\Tools\LoggerDemo.exe gives LoggerDemo. The
    // folder goes first, so a dot in a folder's name cannot be taken for the extension's.
    std::string ApplicationName() const override
    {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring name = path;
        const auto slash = name.find_last_of(L"\\/");
        if (slash != std::wstring::npos)
            name.erase(0, slash + 1);
        const auto dot = name.find_last_of(L'.');
        if (dot != std::wstring::npos)
            name.erase(dot);
        return Utf8(name);
    }

    HWND m_hWnd = nullptr;
    HICON m_hIcon;
};

}  // namespace

// The application: common controls, the dialog, and the end with it (no
// message loop of its own).
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    g_instance = instance;
    // Registers the list and up-down classes. This must precede the dialog, whose creation fails
    // if a control's class is unknown.
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LISTVIEW_CLASSES | ICC_UPDOWN_CLASS};
    InitCommonControlsEx(&icc);
    CLoggerDemoDlg dlg;
    dlg.DoModal();
    return 0;
}
