// Drives the Windows GUIs as a user would, through window messages to their
// controls by id, and compares what they show with what they must show.
//
//   gui_driver MODE DIR REPORT [SHOTDIR]
//
// MODE is demo-standin, checktool-standin, checktool-nolib or real-nologger;
// DIR holds the programs (and the stand-in or real VKT_API.dll, or none).
// Every check writes "ok: ..." or "FAIL: ..." to REPORT, which ends with
// "result: ok" or "result: FAIL". With SHOTDIR, the windows are captured as
// BMP files there. The programs run with DIR as their current directory.
#include <windows.h>
#include <commctrl.h>
#include <psapi.h>

#include "FormRules.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using checktool::rules::controlId;

namespace {

// Stays null when the report can't be opened; Line then writes to stdout alone.
FILE* g_report = nullptr;
// Raised only in Check. wmain turns it into the closing result line and the exit code, so a failed
// step has to go through Check to count.
int g_failures = 0;
// Without a trailing backslash, since the code adds one. It serves as the path of the programs, as
// their current directory and as the place where standin_calls.txt is read.
std::wstring g_dir;
// Empty unless a fourth argument was given, and Shot then returns before it does anything.
std::wstring g_shots;

// UTF-16 to UTF-8. Empty input returns early because the conversion call treats a length of 0 as
// an error.
std::string Narrow(const std::wstring& w)
{
    if (w.empty())
        return std::string();
    // With no output buffer the call only returns the size needed. The length is passed
    // explicitly, so no terminating zero is counted and n is the exact size of the result: the
    // three units of "für" give 4 bytes.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The way back from Narrow, with the same two passes: measure, then convert into a string of just
// that size.
std::wstring Wide(const std::string& s)
{
    if (s.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Flushed after each line on both outputs, so that what was checked so far is on record if the
// driver hangs or is killed in the middle of a run.
void Line(const std::string& text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    if (g_report) {
        std::fprintf(g_report, "%s\n", text.c_str());
        std::fflush(g_report);
    }
}

// A failure is counted but doesn't stop the run. Where the next steps need the window or program
// just checked, the caller has to test it again and return.
void Check(bool ok, const std::string& what)
{
    Line((ok ? "ok: " : "FAIL: ") + what);
    if (!ok)
        ++g_failures;
}

// Check for texts, which adds the actual text only on a mismatch: got "1" and want "3" for "rows"
// writes FAIL: rows is "3" (shows "1").
void Same(const std::string& got, const std::string& want, const std::string& what)
{
    Check(got == want, what + " is \"" + want + "\"" + (got == want ? "" : " (shows \"" + got + "\")"));
}

// Polls every 50 ms. The condition is tested at once and again after the last full step: with 100
// it runs at 0, 50 and 100. Only the sleeps are counted, so a slow condition makes the real wait
// longer. Values that the condition stores through its captures are those of its last run, and
// callers print them.
bool WaitFor(const std::function<bool()>& done, int milliseconds)
{
    for (int waited = 0; waited <= milliseconds; waited += 50) {
        if (done())
            return true;
        Sleep(50);
    }
    return false;
}

std::string Text(HWND w)
{
    if (!w)
        return "<no control>";
    wchar_t buffer[1024] = {};
    DWORD_PTR length = 0;
    // WM_GETTEXT is sent because GetWindowText doesn't fetch a control's text from another
    // process; the system carries the buffer across. The limit of 10 seconds keeps a hung program
    // from hanging the driver, and the zeroed buffer then reads as an empty text. Texts are cut at
    // 1023 characters.
    SendMessageTimeoutW(w, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer), SMTO_NORMAL, 10000, &length);
    return Narrow(buffer);
}

std::string ItemText(HWND dlg, int id) { return Text(GetDlgItem(dlg, id)); }

// Sends the parent the notification a pressed button would send. SendMessageW returns once the
// handler is done, so the caller can read the outcome on its next line. A handler that opens a
// modal box would block the driver here; use PostClick for those. The button itself gets no
// message, so neither the focus nor a check mark changes.
void Click(HWND parent, int id)
{
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(parent, id)));
}

// A click whose handler opens a modal box: the driver goes on at once.
void PostClick(HWND parent, int id)
{
    PostMessageW(parent, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(parent, id)));
}

// Owns the handles of one started program. The destructor ends it, so a mode that returns early
// leaves no process behind. Hand it on by reference: a copy would close the same handles a second
// time.
struct Program {
    PROCESS_INFORMATION pi = {};
    // The script reaches the program through the environment variable VKT_STANDIN. It is set in
    // the driver's own environment, which the child inherits because CreateProcessW gets no
    // environment block, so it must be set before the call; the next Start overwrites it.
    bool Start(const std::wstring& exe, const std::string& script)
    {
        SetEnvironmentVariableW(L"VKT_STANDIN", Wide(script).c_str());
        // The quotes keep a directory with spaces in one piece, as no separate application name is
        // passed. The string is a local, non-const one because CreateProcessW may write into its
        // command line.
        std::wstring command = L"\"" + g_dir + L"\\" + exe + L"\"";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        const BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, g_dir.c_str(),
                                       &si, &pi);
        Check(ok != FALSE, "starts " + Narrow(exe));
        return ok != FALSE;
    }
    // Waits up to the given time for the process to end; 0 only asks whether it has ended.
    bool Ended(int milliseconds) { return WaitForSingleObject(pi.hProcess, static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0; }
    // Can be called again at no cost, since pi is cleared at the end and a null process handle
    // skips everything.
    void End()
    {
        if (pi.hProcess) {
            if (!Ended(0))
                TerminateProcess(pi.hProcess, 1);
            // TerminateProcess returns before the process is gone, so this waits up to 5 seconds
            // for it before the handles are closed.
            WaitForSingleObject(pi.hProcess, 5000);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
            pi = {};
        }
    }
    ~Program() { End(); }
};

// The search criteria going into FindProc and, in hwnd, the window coming out; EnumWindows passes
// only one LPARAM, so both travel together.
struct Found {
    DWORD pid;
    const wchar_t* cls;
    const wchar_t* title;  // null: any
    HWND owner;            // null: any
    HWND hwnd;
};

// Returns TRUE to go on to the next window and FALSE to stop at the first one that meets all the
// criteria.
BOOL CALLBACK FindProc(HWND w, LPARAM lParam)
{
    auto* f = reinterpret_cast<Found*>(lParam);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    // The process is compared first so that the title test below, which sends a message, reaches
    // only windows of the program under test. Windows not yet visible are passed over and found in
    // a later round of FindTop.
    if (pid != f->pid || !IsWindowVisible(w))
        return TRUE;
    wchar_t cls[64] = {};
    GetClassNameW(w, cls, 64);
    if (lstrcmpiW(cls, f->cls) != 0)
        return TRUE;
    if (f->title && Text(w) != Narrow(f->title))
        return TRUE;
    // Message boxes and the demo's main dialog share the class #32770; the owner tells a box from
    // the dialog it belongs to.
    if (f->owner && GetWindow(w, GW_OWNER) != f->owner)
        return TRUE;
    f->hwnd = w;
    return FALSE;
}

// Repeats the enumeration until a window matches or the time is up, and returns null in the latter
// case. Callers give long limits such as 20000 ms, which cost nothing when the window comes early.
HWND FindTop(const Program& p, const wchar_t* cls, const wchar_t* title, HWND owner, int milliseconds)
{
    Found f{p.pi.dwProcessId, cls, title, owner, nullptr};
    WaitFor([&] {
        f.hwnd = nullptr;
        EnumWindows(FindProc, reinterpret_cast<LPARAM>(&f));
        // The result is judged by hwnd and not by what EnumWindows returns, which is FALSE when
        // the callback stops the search, that is, on success.
        return f.hwnd != nullptr;
    }, milliseconds);
    return f.hwnd;
}

// A message box: its text (static 0xFFFF), whether it has an icon (static
// 0x14), its buttons; closed with the button `close`.
struct Box {
    std::string caption, text;
    bool icon = false;
    bool ok = false, cancel = false;
    int width = 0;
};

// Only reads; the box stays open, and with it the program's modal loop, until the caller uses
// CloseBox.
Box ReadBox(HWND box)
{
    Box b;
    b.caption = Text(box);
    b.text = ItemText(box, 0xFFFF);
    // The icon's static: 0x14 on Windows, 0x440 under Wine.
    for (int id : {0x14, 0x440})
        if (HWND icon = GetDlgItem(box, id))
            b.icon = b.icon || (IsWindowVisible(icon) && SendMessageW(icon, STM_GETICON, 0, 0) != 0);
    b.ok = GetDlgItem(box, IDOK) != nullptr;
    b.cancel = GetDlgItem(box, IDCANCEL) != nullptr;
    // A RECT's right and bottom lie one past the last pixel, so plain differences give the size.
    RECT r;
    GetWindowRect(box, &r);
    b.width = r.right - r.left;
    return b;
}

// Posts the button press and then waits for the window to be destroyed. Without the wait the next
// FindTop could return the same box again, as boxes that follow each other may share a caption. It
// reports nothing when the 15 seconds run out; a caller that cares checks IsWindow.
void CloseBox(HWND box, int button)
{
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
    WaitFor([&] { return !IsWindow(box); }, 15000);
}

// The window's rectangle from the screen, as a 24-bit BMP file.
void Shot(HWND w, const wchar_t* name)
{
    if (g_shots.empty())
        return;
    // Repaints the window with its frame and children before the copy. The picture is taken from
    // the screen, so anything lying over the window would be in it too.
    RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    Sleep(300);
    RECT r;
    GetWindowRect(w, &r);
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    // A positive height makes the rows run from the bottom up, which is the order of a BMP file,
    // so the bits can be written just as they lie in memory.
    bi.bmiHeader.biHeight = height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    // The pixel memory behind bits belongs to the bitmap, so it has to be written to the file
    // before DeleteObject.
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    // Takes the bitmap out of the device context again; a bitmap that is still selected can't be
    // deleted.
    SelectObject(mem, old);
    // Rows in a DIB are padded to a multiple of 4 bytes. A width of 477 gives 1431 bytes, and
    // (1431 + 3) & ~3 makes that 1432.
    const int stride = (width * 3 + 3) & ~3;
    BITMAPFILEHEADER fh = {};
    // The letters "BM" in little-endian order, which mark a BMP file.
    fh.bfType = 0x4D42;
    // The pixels follow both headers directly: 14 + 40 = 54 bytes. A 24-bit image has no colour
    // table in between.
    fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
    fh.bfSize = fh.bfOffBits + static_cast<DWORD>(stride * height);
    const std::wstring path = g_shots + L"\\" + name;
    if (FILE* f = _wfopen(path.c_str(), L"wb")) {
        std::fwrite(&fh, sizeof fh, 1, f);
        std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f);
        // GDI may still hold the BitBlt in its batch; the flush finishes it before the pixel
        // memory is read directly.
        GdiFlush();
        std::fwrite(bits, static_cast<std::size_t>(stride), static_cast<std::size_t>(height), f);
        std::fclose(f);
        Line("shot: " + Narrow(name) + " " + std::to_string(width) + "x" + std::to_string(height));
    }
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
}

// Reads what the screen shows at that point, in screen coordinates. A window lying over the tested
// one would give its own colour, so the tested window must be uncovered.
COLORREF ScreenPixel(int x, int y)
{
    HDC screen = GetDC(nullptr);
    const COLORREF c = GetPixel(screen, x, y);
    ReleaseDC(nullptr, screen);
    return c;
}

// A control's rectangle in its parent's client coordinates.
RECT ChildRect(HWND parent, HWND child)
{
    RECT r;
    GetWindowRect(child, &r);
    // The RECT is handed over as its two corner points, hence the 2; a null source window means
    // screen coordinates.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Writes position and size, not the two corners: left 144, top 61, right 464, bottom 82 gives
// "144,61 320x21". The expected texts in the checks use this form.
std::string RectText(const RECT& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
}

// Whether `inner` is centred on `outer`, to the pixel a halving rounds off.
bool Centred(const RECT& inner, const RECT& outer)
{
    // Left plus right is twice the centre, so nothing is halved here and the limit of 2 means one
    // pixel. A width of 101 placed at 49 in 0 to 200 gives 199 - 200 = -1, which passes.
    const int dx = (inner.left + inner.right) - (outer.left + outer.right);
    const int dy = (inner.top + inner.bottom) - (outer.top + outer.bottom);
    return dx >= -2 && dx <= 2 && dy >= -2 && dy <= 2;
}

// GetFocus knows only the caller's own thread, so the focus is asked for by the program's first
// thread, the one CreateProcessW returned. When the call fails or nothing has the focus, the
// zeroed structure gives null.
HWND FocusOf(const Program& p)
{
    GUITHREADINFO info = {};
    // The call fails unless the structure's size is filled in beforehand.
    info.cbSize = sizeof info;
    GetGUIThreadInfo(p.pi.dwThreadId, &info);
    return info.hwndFocus;
}

// The full path of the module `name` (as "comctl32.dll") that a program
// loaded.
std::string ModuleFile(const Program& p, const wchar_t* name)
{
    HMODULE modules[512];
    DWORD bytes = 0;
    if (!EnumProcessModules(p.pi.hProcess, modules, sizeof modules, &bytes))
        return "<no module list>";
    // EnumProcessModules reports the bytes it would need, which can be more than the array holds.
    // The count is therefore capped at the 512 entries that were really filled.
    const DWORD count = bytes / sizeof(HMODULE) < 512 ? bytes / sizeof(HMODULE) : 512;
    for (DWORD i = 0; i < count; ++i) {
        wchar_t path[MAX_PATH] = {};
        if (!GetModuleFileNameExW(p.pi.hProcess, modules[i], path, MAX_PATH))
            continue;
        // Ends up just behind the last separator, so only the file name is compared with the
        // wanted one, without regard to case.
        const wchar_t* base = path;
        for (const wchar_t* c = path; *c; ++c)
            if (*c == L'\\' || *c == L'/')
                base = c + 1;
        if (lstrcmpiW(base, name) == 0)
            return Narrow(path);
    }
    return "<not loaded>";
}

// What the program's manifest gives it: the common controls of version 6,
// from the side-by-side store, not the system folder's version 5. (Its DPI
// awareness shows nowhere under Wine, which takes every program as aware of
// each monitor's DPI; check_gui_pe.sh reads the declaration.)
void CheckCommonControls6(const Program& p, const std::string& program)
{
    std::string comctl = ModuleFile(p, L"comctl32.dll");
    std::string lower = comctl;
    // Only A to Z are changed, which is enough because the text searched for below is plain ASCII;
    // the message keeps the path as it was found.
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The search text ends in "_6.", so any 6.x version in that folder name passes. "<not loaded>"
    // and "<no module list>" contain no such name and fail, and the message shows them.
    Check(lower.find("microsoft.windows.common-controls_6595b64144ccf1df_6.") != std::string::npos,
          program + " runs with the common controls of version 6 (" + comctl + ")");
}

// A list view item's text, read through memory in the list's process.
std::string ListText(const Program& p, HWND list, int item, int column)
{
    // One block in the other process holds the LVITEMW and right behind it 512 bytes of text, room
    // for 256 characters. List view messages aren't carried across processes by the system, so
    // each pointer in them must be valid on the list's side.
    const SIZE_T size = sizeof(LVITEMW) + 512;
    void* remote = VirtualAllocEx(p.pi.hProcess, nullptr, size, MEM_COMMIT, PAGE_READWRITE);
    if (!remote)
        return "<no memory>";
    LVITEMW lv = {};
    lv.iSubItem = column;
    lv.cchTextMax = 255;
    // An address in the program's memory, not the driver's: it may be passed on but never
    // dereferenced here.
    lv.pszText = reinterpret_cast<LPWSTR>(static_cast<char*>(remote) + sizeof(LVITEMW));
    // The structure has to be in place before the message is sent. It is copied byte for byte, so
    // both processes must lay out LVITEMW alike, which includes the size of a pointer.
    WriteProcessMemory(p.pi.hProcess, remote, &lv, sizeof lv, nullptr);
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(remote));
    wchar_t text[256] = {};
    // Reads 510 of the 512 bytes, so the last element of the zeroed array stays 0 and the text
    // always ends.
    ReadProcessMemory(p.pi.hProcess, lv.pszText, text, sizeof text - sizeof(wchar_t), nullptr);
    VirtualFreeEx(p.pi.hProcess, remote, 0, MEM_RELEASE);
    return Narrow(text);
}

// Reads the whole list of recorded calls anew each time. A file that doesn't exist yet gives an
// empty text, so WaitFor can poll this until a call turns up.
std::string Calls()
{
    std::string all;
    if (FILE* f = _wfopen((g_dir + L"\\standin_calls.txt").c_str(), L"rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            all.append(buffer, n);
        std::fclose(f);
    }
    return all;
}

// Empties the record by deleting the file. It has to come before the action under test; otherwise
// a call found afterwards may stem from an earlier step.
void ClearCalls() { DeleteFileW((g_dir + L"\\standin_calls.txt").c_str()); }

// Dialog base units of a template font: the average width of the 52 Latin
// letters, rounded, and the character height.
SIZE DialogBaseUnits(const wchar_t* face, int points)
{
    HDC dc = GetDC(nullptr);
    // A negative height asks for the height of the characters without the internal leading, which
    // is how point sizes are meant: 8 points at 96 dpi give -11.
    HFONT font = CreateFontW(-MulDiv(points, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                             FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH, face);
    HGDIOBJ old = SelectObject(dc, font);
    SIZE size;
    GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &size);
    TEXTMETRICW tm;
    GetTextMetricsW(dc, &tm);
    // The old font goes back in first, because a font that is still selected can't be deleted.
    SelectObject(dc, old);
    DeleteObject(font);
    ReleaseDC(nullptr, dc);
    // Rounds the width of the 52 letters to the nearest average using integers: 300 / 26 = 11, and
    // (11 + 1) / 2 = 6, where 300 / 52 is about 5.8.
    return SIZE{(size.cx / 26 + 1) / 2, tm.tmHeight};
}

// A horizontal unit is a quarter of the base width, a vertical one an eighth of the base height.
// With a base of 6x13, 20,146 330x114 becomes 30,237 495x185. Position and size are rounded
// separately, so the right and bottom edges follow from the rounded values.
RECT Units(SIZE base, int x, int y, int cx, int cy)
{
    const int left = MulDiv(x, base.cx, 4);
    const int top = MulDiv(y, base.cy, 8);
    return RECT{left, top, left + MulDiv(cx, base.cx, 4), top + MulDiv(cy, base.cy, 8)};
}

// The umlaut is written as an escape, so the caption doesn't depend on how the compiler reads this
// source file's encoding.
const wchar_t* const kDemoCaption = L"Demoprogramm f\u00fcr VKT_API.DLL";

// ---- LoggerDemo against the stand-in ----------------------------------------

void DemoStandin()
{
    // Drops what an earlier run may have left in the same directory.
    ClearCalls();
    Program p;
    if (!p.Start(L"LoggerDemo.exe", "version=9.87;date=01.02.2003;plugged=1;count=3;state=1;triggers=2;recordnr=5;"
                                    "progress=40,-1;working=1,0"))
        return;
    // The dialog is known by its caption, and no owner is asked for; the boxes further down are
    // found with dlg as their owner.
    HWND dlg = FindTop(p, L"#32770", kDemoCaption, nullptr, 20000);
    Check(dlg != nullptr, "dialog 102 opens with its caption");
    if (!dlg)
        return;
    Same(ItemText(dlg, 1004), "9.87  -  01.02.2003", "the version line 1004");
    Same(ItemText(dlg, 1019), "0%", "the progress text 1019");
    Same(ItemText(dlg, 1007), "Start", "button 1007");
    Check(!IsWindowEnabled(GetDlgItem(dlg, 1008)), "Trigger 1008 is disabled at start");
    Check(FocusOf(p) == GetDlgItem(dlg, 1007), "the focus starts on button 1007");
    CheckCommonControls6(p, "LoggerDemo.exe");
    // Dialog 102 has no owner: it opens centred on the screen's work area.
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT placed;
    GetWindowRect(dlg, &placed);
    Check(Centred(placed, work), "dialog 102 opens centred on the work area (" + RectText(placed) + " on " +
                                     RectText(work) + ")");

    // Geometry in dialog units, through the base units of the template's
    // font (MapDialogRect does not reach into another process).
    const SIZE base = DialogBaseUnits(L"MS Shell Dlg", 8);
    Line("dialog base units of MS Shell Dlg 8: " + std::to_string(base.cx) + "x" + std::to_string(base.cy));
    Same(RectText(ChildRect(dlg, GetDlgItem(dlg, 1002))), RectText(Units(base, 20, 146, 330, 114)),
         "list view 1002 at 20,146 330x114 units");
    Same(RectText(ChildRect(dlg, GetDlgItem(dlg, 1024))), RectText(Units(base, 75, 297, 50, 14)),
         "button 1024 at 75,297 50x14 units");
    Same(RectText(ChildRect(dlg, GetDlgItem(dlg, 1026))), RectText(Units(base, 256, 49, 97, 25)),
         "static 1026 at 256,49 97x25 units");
    RECT client;
    GetClientRect(dlg, &client);
    Same(RectText(client), RectText(Units(base, 0, 0, 367, 327)), "the client area of 367x327 units");
    HWND list = GetDlgItem(dlg, 1002);
    // The view types are values of one field of several bits, not flags of their own, so the field
    // is masked out before the comparison.
    Check((GetWindowLongW(list, GWL_STYLE) & LVS_TYPEMASK) == LVS_REPORT, "list view 1002 in report view");
    // The header's handle and the counts come back as plain return values, so these messages need
    // no memory in the other process, unlike ListText.
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    Check(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0) == 5, "the list has five columns");
    Check(SendMessageW(list, LVM_GETCOLUMNWIDTH, 2, 0) == 100, "column 2 is 100 pixels wide");
    wchar_t cls[64] = {};
    GetClassNameW(GetDlgItem(dlg, 1016), cls, 64);
    Same(Narrow(cls), "msctls_updown32", "control 1016's class");
    Check(reinterpret_cast<HWND>(SendDlgItemMessageW(dlg, 1016, UDM_GETBUDDY, 0, 0)) == GetDlgItem(dlg, 1003),
          "the up-down's buddy is edit 1003");

    // From here each Click relies on the handler having finished when it returns, and the text is
    // read without waiting. The order matters too: Trigger is enabled only after Start.
    Click(dlg, 1022);
    Same(ItemText(dlg, 1001), "Datenlogger vorhanden!", "Auslesen: 1001");
    Click(dlg, 1007);
    Same(ItemText(dlg, 1010), "Start erfolgreich!", "Start: 1010");
    Same(ItemText(dlg, 1007), "Stop", "Start: caption of 1007");
    Check(IsWindowEnabled(GetDlgItem(dlg, 1008)) != FALSE, "Start: Trigger enabled");
    Click(dlg, 1008);
    Same(ItemText(dlg, 1010), "Setze Trigger", "Trigger: 1010");
    Click(dlg, 1025);
    Same(ItemText(dlg, 1026), "Status=1\nTigger=2\nRecordNr=5\n", "Status: 1026");
    Check(IsWindowEnabled(GetDlgItem(dlg, 1025)) != FALSE, "Status enabled again");
    Click(dlg, 1012);
    Same(ItemText(dlg, 1013), "VKT-Dateien: 3", "GetInfo: 1013");
    // The later download checks expect this index 1 in the recorded calls.
    Same(ItemText(dlg, 1003), "1", "GetInfo: the index edit");
    Click(dlg, 1014);
    Check(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) == 3, "GetDir: three rows");
    // Items count from 0, so item 1 is the second row. The five columns are joined with "|" so
    // that one comparison covers the whole row.
    Same(ListText(p, list, 1, 0) + "|" + ListText(p, list, 1, 1) + "|" + ListText(p, list, 1, 2) + "|" +
             ListText(p, list, 1, 3) + "|" + ListText(p, list, 1, 4),
         "2|RC000020VKT|2000|11.09.2009|15:31:10", "GetDir: row 2's columns");
    // The low word holds the upper limit and the high word the lower one, hence 3 first and 1
    // second.
    const LRESULT range = SendDlgItemMessageW(dlg, 1016, UDM_GETRANGE, 0, 0);
    Check(LOWORD(range) == 3 && HIWORD(range) == 1, "the up-down's range is 1 to 3");
    // A button pressed from the keyboard keeps the focus, Status too, which
    // is disabled while its call runs (a disabled control loses the focus):
    // the next Enter presses it again.
    struct Pressed {
        int id;
        const char* call;
    };
    for (const Pressed& b : {Pressed{1025, "VKT_RecordGetStatus()"}, Pressed{1022, "VKT_IsDatenloggerPluged(0)"},
                             Pressed{1012, "VKT_GetNumberOfRecords(0)"}}) {
        const std::string name = "button " + std::to_string(b.id);
        HWND button = GetDlgItem(dlg, b.id);
        // The dialog moves the focus itself on this message; SetFocus from the driver wouldn't
        // reach a window of another process. TRUE says that the first parameter is a control's
        // handle and not a direction.
        SendMessageW(dlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(button), TRUE);
        Check(FocusOf(p) == button, name + " takes the focus");
        for (const UINT key : {VK_SPACE, VK_RETURN}) {
            const std::string keyName = key == VK_SPACE ? "Space" : "Enter";
            ClearCalls();
            // The key goes to whatever has the focus, not to the button by its handle, so the
            // Enter round really depends on the focus left behind by Space.
            HWND target = FocusOf(p);
            // Posted, not sent, so that the key passes through the program's message loop as a
            // real one does. Dialog key handling takes place there, and a sent message would go
            // past it.
            PostMessageW(target, WM_KEYDOWN, key, 1);
            // The key-up value has the two top bits set, for a key that was down and is now
            // released, and a repeat count of 1.
            PostMessageW(target, WM_KEYUP, key, 0xC0000001);
            // The record was cleared just before the key, so a match can only come from this
            // press.
            Check(WaitFor([&] { return Calls().find(b.call) != std::string::npos; }, 15000),
                  keyName + " on " + name + ": " + b.call);
            // Both conditions must hold at the same moment, as the call is recorded before the
            // handler has finished with the button.
            Check(WaitFor([&] { return IsWindowEnabled(button) && FocusOf(p) == button; }, 15000),
                  keyName + " on " + name + ": the button has the focus afterwards");
        }
    }
    // Enter and Space also serve a dialog's default button, so a key that went astray could have
    // closed it.
    Check(IsWindowVisible(dlg) != FALSE, "the keys left the dialog open");

    // BM_CLICK goes to the control itself, which then changes its check mark and notifies the
    // dialog. The plain notification that Click sends would leave the mark as it was.
    SendMessageW(GetDlgItem(dlg, 1033), BM_CLICK, 0, 0);
    WaitFor([] { return Calls().find("VKT_LogDLL(1)") != std::string::npos; }, 15000);
    Check(Calls().find("VKT_LogDLL(1)") != std::string::npos, "Debug API checked: VKT_LogDLL(1)");
    Shot(dlg, L"LoggerDemo_dialog102.bmp");

    // Start2: the one-second timer shows 40 %, then "Fertig".
    Click(dlg, 1024);
    // The text stands only until a later timer tick replaces it, and the polling every 50 ms is
    // fast enough to see it.
    bool sawPercent = WaitFor([&] { return ItemText(dlg, 1019) == "40 %"; }, 15000);
    Check(sawPercent, "Start2: 1019 shows \"40 %\"");
    Check(WaitFor([&] { return ItemText(dlg, 1019) == "Fertig"; }, 15000), "Start2: 1019 ends with \"Fertig\"");
    Check(Calls().find("VKT_DownloadStart2(1)") != std::string::npos, "Start2 with index 1");

    // Delete-all: the timer polls until the logger is done, then "Ready!".
    Click(dlg, 1021);
    // Click can be used for this button because the box comes from a later timer tick, not from
    // the handler. The failed erase further down opens its box in the click and needs PostClick.
    HWND ready = FindTop(p, L"#32770", L"LoggerDemo", dlg, 20000);
    Check(ready != nullptr, "Lösche alles: a box captioned \"LoggerDemo\"");
    if (ready) {
        const Box b = ReadBox(ready);
        Same(b.text, "Ready!", "the box's text");
        Check(!b.icon && b.ok && !b.cancel, "the box has OK only and no icon (icon " + std::to_string(b.icon) +
                                                ", OK " + std::to_string(b.ok) + ", Cancel " + std::to_string(b.cancel) + ")");
        CloseBox(ready, IDOK);
    }

    // The save dialog of Start: "Muster", then a path; the download starts there.
    PostClick(dlg, 1017);
    // Any title will do: class and owner pick out the dialog, and the caption found goes into the
    // message.
    HWND save = FindTop(p, L"#32770", nullptr, dlg, 20000);
    Check(save != nullptr, "Start: the save dialog opens (" + Text(save) + ")");
    if (save) {
        HWND name = GetDlgItem(save, 0x47C);  // the file name box
        if (!name)
            name = GetDlgItem(save, 0x480);
        Same(Text(name), "Muster", "the save dialog's file name");
        Sleep(300);
        // The path is given without an extension, so the .qz3 in the recorded call shows that it
        // was added. WM_SETTEXT is carried across processes by the system, so the driver's own
        // string can be passed.
        SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"C:\\vkt-download"));
        Sleep(300);
        PostMessageW(save, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(save, IDOK)));
        const bool started = WaitFor([] { return Calls().find("VKT_DownloadStart(1,C:\\vkt-download.qz3)") != std::string::npos; },
                                     20000);
        Check(started, "Start: VKT_DownloadStart(1, \"C:\\vkt-download.qz3\") (extension qz3 added)");
        // Writes down what the dialog and the record show, then cancels a dialog that is still
        // open; left there, it would keep its owner blocked for the steps that follow.
        if (!started) {
            Line("  the save dialog shows \"" + Text(name) + "\"; calls: " + Calls());
            if (IsWindow(save))
                CloseBox(save, IDCANCEL);
        }
        WaitFor([&] { return ItemText(dlg, 1019) == "Fertig"; }, 15000);
    }

    // About, through the system command, centred on dialog 102 wherever
    // that is.
    SetWindowPos(dlg, nullptr, work.left + 40, work.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Posted because the About box is modal and a sent message would return only after it was
    // closed.
    PostMessageW(dlg, WM_SYSCOMMAND, 0x0010, 0);
    HWND about = FindTop(p, L"#32770", L"Info \u00fcber LoggerDemo", dlg, 20000);
    Check(about != nullptr, "the About box opens from the system command");
    if (about) {
        // Read again because the dialog was just moved. Off the middle of the screen, a box
        // centred on the dialog can be told from one centred on the work area.
        GetWindowRect(dlg, &placed);
        RECT aboutRect;
        GetWindowRect(about, &aboutRect);
        Check(Centred(aboutRect, placed), "About: centred on dialog 102 (" + RectText(aboutRect) + " on " +
                                              RectText(placed) + ")");
        Same(ItemText(about, IDOK), "OK", "About: its OK button");
        Shot(about, L"LoggerDemo_about100.bmp");
        CloseBox(about, IDOK);
        Check(!IsWindow(about), "About: OK closes it");
    }

    PostMessageW(dlg, WM_CLOSE, 0, 0);
    // Waits for the process itself to end, not just for the window to go, so a program that keeps
    // running without a window fails here.
    Check(p.Ended(15000), "closing the dialog ends the program");

    // Failures.
    ClearCalls();
    Program q;
    // The second run gives error results where the first gave good ones; each of the texts below
    // is what the dialog shows for one of them.
    if (!q.Start(L"LoggerDemo.exe", "dllinfo=1;plugresult=1;start=1;status=1;countresult=1;delete=1"))
        return;
    dlg = FindTop(q, L"#32770", kDemoCaption, nullptr, 20000);
    Check(dlg != nullptr, "dialog 102 opens (failing library)");
    if (!dlg)
        return;
    Same(ItemText(dlg, 1004), "?  -  ?", "a failed version call: 1004");
    Click(dlg, 1022);
    Same(ItemText(dlg, 1001), "PnP-Fehler", "a failed plug check: 1001");
    Click(dlg, 1007);
    Same(ItemText(dlg, 1010), "Fehler Start!", "a failed start: 1010");
    Click(dlg, 1012);
    Same(ItemText(dlg, 1013), "Fehler!", "a failed count: 1013");
    Click(dlg, 1014);
    Same(ItemText(dlg, 1015), "Fehler in YLD_API_GetNumberOfRecords!", "a failed count: 1015");
    // Status pressed from the keyboard; its box takes the focus, which comes
    // back to the button once the box is closed.
    HWND status = GetDlgItem(dlg, 1025);
    SendMessageW(dlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(status), TRUE);
    PostMessageW(status, WM_KEYDOWN, VK_SPACE, 1);
    PostMessageW(status, WM_KEYUP, VK_SPACE, 0xC0000001);
    // The keys were posted, so the driver is free to look for the box that the handler opens.
    HWND box = FindTop(q, L"#32770", L"Abbruch", dlg, 20000);
    Check(box != nullptr, "a failed status query: a box captioned \"Abbruch\"");
    if (box) {
        const Box b = ReadBox(box);
        Same(b.text, "Fehler in VKT_RecordGetStatus()", "the box's text");
        Check(b.icon && b.ok && !b.cancel, "the box has the error icon and OK");
        CloseBox(box, IDOK);
        Check(WaitFor([&] { return IsWindowEnabled(status) != FALSE; }, 15000), "Status enabled again");
        Check(WaitFor([&] { return FocusOf(q) == status; }, 15000), "Status has the focus again after its box");
    }
    PostClick(dlg, 1021);
    box = FindTop(q, L"#32770", L"Abbruch", dlg, 20000);
    // The null test comes first, so ReadBox is never called without a window.
    Check(box != nullptr && ReadBox(box).text == "Fehler in YLD_API_DeleteAllFiles()",
          "a failed erase: \"Fehler in YLD_API_DeleteAllFiles()\"");
    if (box)
        CloseBox(box, IDOK);
    PostMessageW(dlg, WM_CLOSE, 0, 0);
    Check(q.Ended(15000), "closing the dialog ends the program");
}

// ---- The check tool -----------------------------------------------------------

HWND Ctl(HWND form, const char* name) { return GetDlgItem(form, controlId(name)); }
// Goes by the control's name, which controlId turns into its id; an id with no control on the form
// reads as "<no control>".
std::string CtlText(HWND form, const char* name) { return Text(Ctl(form, name)); }

void CheckToolStandin()
{
    ClearCalls();
    Program p;
    if (!p.Start(L"VKTTestAPI.exe", "version=7.42;date=24.12.2023;plugged=1;state=1;triggers=2;recordnr=5"))
        return;
    HWND form = FindTop(p, L"TForm1", L"VKT API Check", nullptr, 20000);
    Check(form != nullptr, "the form opens with its caption");
    if (!form)
        return;
    RECT outer;
    GetWindowRect(form, &outer);
    // Both place and size are fixed. The resizing checks below use SWP_NOMOVE and so expect the
    // same 381,196 again.
    Same(RectText(outer), "381,196 477x310", "the window's outer rectangle");
    Same(CtlText(form, "edRetcode1"), "OK", "edRetcode1");
    Same(CtlText(form, "edDLLVersion"), "7.42", "edDLLVersion");
    Same(CtlText(form, "edDLLTimeDate"), "24.12.2023", "edDLLTimeDate");
    Same(CtlText(form, "edPlug"), "Datenlogger plugged", "edPlug");
    Same(CtlText(form, "edRetcode2"), "OK", "edRetcode2");
    // Waited for, unlike the fields above, because the status is filled in by the form's timer and
    // may come after the window is visible.
    Check(WaitFor([&] { return CtlText(form, "edRecordStatus") == "isRunning=1; TriggerCount=2; wRecordNr=5"; }, 15000),
          "edRecordStatus is \"isRunning=1; TriggerCount=2; wRecordNr=5\"");
    Same(CtlText(form, "edRetcode3"), "OK", "edRetcode3");
    Same(CtlText(form, "Label5"), "0=Stopped 1=Recording 2=Waiting vor Stop 3=Waiting vor Record ", "Label5");
    Check(FocusOf(p) == Ctl(form, "bbTrigger"), "the focus starts on bbTrigger");
    // Enter presses the push button that has the focus, as in the Qt
    // window: Trigger, which has it from the start, and Start/Stop once
    // clicked (a click gives it the focus; this one starts, Enter stops).
    struct EnterCase {
        // The call is the one Enter must cause. With clickFirst, a mouse click comes before it to
        // give the button the focus.
        const char* button;
        bool clickFirst;
        const char* call;
    };
    for (const EnterCase& e : {EnterCase{"bbTrigger", false, "VKT_RecordTrigger()"},
                               EnterCase{"bbStartStop", true, "VKT_RecordStop()"}}) {
        HWND button = Ctl(form, e.button);
        // Cleared before the click, so the record holds the start from the click as well; the
        // search is for the stop, which only Enter can have added.
        ClearCalls();
        if (e.clickFirst)
            SendMessageW(button, BM_CLICK, 0, 0);
        Check(FocusOf(p) == button, std::string(e.button) + " has the focus");
        PostMessageW(button, WM_KEYDOWN, VK_RETURN, 1);
        PostMessageW(button, WM_KEYUP, VK_RETURN, 0xC0000001);
        Check(WaitFor([&] { return Calls().find(e.call) != std::string::npos; }, 15000),
              std::string("Enter on ") + e.button + ": " + e.call);
    }
    // Adds one more trigger to the record. The start/stop button has gone through start and stop
    // by now, so the click on it further down is a start again.
    SendMessageW(Ctl(form, "bbTrigger"), BM_CLICK, 0, 0);  // the focus where it started
    CheckCommonControls6(p, "VKTTestAPI.exe");
    // Positions: group tops 0, 49, 98, 177, 225; controls relative to them.
    Same(RectText(ChildRect(form, Ctl(form, "GroupBox3"))).substr(0, 5), "0,98 ", "GroupBox3 at the top 98");
    // Group top plus offset: 49 + 12 = 61 here, 98 + 56 = 154 for the bar and 225 + 16 = 241 for
    // the trigger button.
    Same(RectText(ChildRect(form, Ctl(form, "edPlug"))), "144,61 320x21", "edPlug at 144,12 of its group");
    Same(RectText(ChildRect(form, Ctl(form, "ProgressBar1"))), "144,154 320x17", "ProgressBar1 at 144,56 of its group");
    Same(RectText(ChildRect(form, Ctl(form, "bbTrigger"))), "6,241 62x25", "bbTrigger at 6,16 of its group");
    Same(RectText(ChildRect(form, Ctl(form, "edDLLTimeDate"))), "230,16 171x21", "edDLLTimeDate at 230,16");
    Check((GetWindowLongW(Ctl(form, "edRetcode1"), GWL_STYLE) & ES_READONLY) != 0, "edRetcode1 is read-only");
    Check((GetWindowLongW(Ctl(form, "edPlug"), GWL_STYLE) & ES_READONLY) == 0, "edPlug accepts typing");
    // The bar moves on each tick of the 100 ms timer; a busy machine may
    // deliver the next tick late.
    const int before = static_cast<int>(SendMessageW(Ctl(form, "ProgressBar1"), PBM_GETPOS, 0, 0));
    int after = before;
    // Any change counts, a step back as well. The value is kept outside the lambda so that the
    // range test and the message use the last one read.
    WaitFor([&] {
        after = static_cast<int>(SendMessageW(Ctl(form, "ProgressBar1"), PBM_GETPOS, 0, 0));
        return after != before;
    }, 10000);
    Check(after != before && after >= 0 && after <= 30, "the progress bar advances with the 100 ms timer (" +
                                                            std::to_string(before) + " to " + std::to_string(after) + ")");
    // With FALSE the message returns the upper limit; TRUE would return the lower one.
    Check(SendMessageW(Ctl(form, "ProgressBar1"), PBM_GETRANGE, FALSE, 0) == 30, "the progress bar's maximum is 30");

    // Red on a recording logger: a pixel right of the text.
    RECT status;
    GetWindowRect(Ctl(form, "edRecordStatus"), &status);
    COLORREF red = 0;
    WaitFor([&] {
        // Ten pixels inside the right edge at half height, where the field's background shows. The
        // last colour read is kept, so a failure reports what was there.
        red = ScreenPixel(status.right - 10, (status.top + status.bottom) / 2);
        return red == RGB(255, 0, 0);
    }, 15000);
    Check(red == RGB(255, 0, 0), "edRecordStatus on red (pixel " + std::to_string(GetRValue(red)) + "," +
                                     std::to_string(GetGValue(red)) + "," + std::to_string(GetBValue(red)) + ")");

    Click(form, controlId("bbStartStop"));
    Same(CtlText(form, "edStartStop"), "Start pressed", "Start: edStartStop");
    Same(CtlText(form, "edRetcode5"), "OK", "Start: edRetcode5");
    Same(CtlText(form, "bbStartStop"), "Stop", "Start: the caption");
    Click(form, controlId("bbTrigger"));
    Same(CtlText(form, "edRetcode4"), "OK", "Trigger: edRetcode4");
    Shot(form, L"VKTTestAPI.bmp");

    // At the minimum outer size the groups keep their places; the client
    // area cuts off what it does not hold.
    SetWindowPos(form, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    GetWindowRect(form, &outer);
    // 300x200 was asked for and 400x280 must come out, which shows that the window enforces its
    // minimum.
    Same(RectText(outer), "381,196 400x280", "the window at its minimum size");
    RECT client;
    GetClientRect(form, &client);
    // The client area starts at 0, so its right edge is also its width.
    Same(RectText(ChildRect(form, Ctl(form, "GroupBox2"))), "0,177 " + std::to_string(client.right) + "x48",
         "GroupBox2 at the top 177, as wide as the client area");
    Same(RectText(ChildRect(form, Ctl(form, "edRetcode5"))), "72,193 50x21", "edRetcode5 at 72,16 of its group");
    Same(RectText(ChildRect(form, Ctl(form, "ProgressBar1"))), "144,154 320x17", "ProgressBar1 at 144,56 of its group");

    // Enlarged, the window is drawn anew as a whole: no right edge of a
    // group box stays behind where the groups ended before (below the
    // version fields, where no control covers it).
    const LONG_PTR classStyle = GetClassLongPtrW(form, GCL_STYLE);
    Check((classStyle & (CS_HREDRAW | CS_VREDRAW)) == (CS_HREDRAW | CS_VREDRAW),
          "the form's class redraws on every change of size (CS_HREDRAW | CS_VREDRAW)");
    // Taken from the client area at the minimum size, before the window grows; this is where the
    // groups ended until now.
    const int oldRight = client.right;
    SetWindowPos(form, nullptr, 0, 0, 600, 310, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    std::string stale;
    // Looks at the last four pixel columns before the old edge: a client width of 384 gives 380 to
    // 383. Row 42 lies between the version fields, which end at 16 + 21 = 37, and the next group
    // at 49. The list is emptied in each round, so only columns still wrong in the last one are
    // named.
    const bool clean = WaitFor([&] {
        stale.clear();
        for (int x = oldRight - 4; x < oldRight; ++x) {
            POINT pt{x, 42};
            ClientToScreen(form, &pt);
            if (ScreenPixel(pt.x, pt.y) != face)
                stale += " " + std::to_string(x);
        }
        return stale.empty();
    }, 5000);
    Check(clean, "enlarged: nothing left of the old right edges at x " + std::to_string(oldRight - 4) + " to " +
                     std::to_string(oldRight - 1) + (clean ? "" : " (stale at" + stale + ")"));
    PostMessageW(form, WM_CLOSE, 0, 0);
    Check(p.Ended(15000), "closing the form ends the program");
    // Read once the program has ended, so no more calls can be added. The record reaches back to
    // the last ClearCalls in the Enter loop.
    const std::string calls = Calls();
    Check(calls.find("VKT_RecordStart()") != std::string::npos && calls.find("VKT_RecordTrigger()") != std::string::npos,
          "the library got the start and the trigger");

    // Green on a stopped logger; a failed start.
    Program q;
    // No trigger count and no record number are given here, and the status text below expects 0
    // for both.
    if (!q.Start(L"VKTTestAPI.exe", "plugged=1;state=0;start=1"))
        return;
    form = FindTop(q, L"TForm1", L"VKT API Check", nullptr, 20000);
    if (!form)
        return;
    Check(WaitFor([&] { return CtlText(form, "edRecordStatus") == "isRunning=0; TriggerCount=0; wRecordNr=0"; }, 15000),
          "a stopped logger: isRunning=0");
    GetWindowRect(Ctl(form, "edRecordStatus"), &status);
    COLORREF green = 0;
    WaitFor([&] {
        green = ScreenPixel(status.right - 10, (status.top + status.bottom) / 2);
        return green == RGB(0, 128, 0);
    }, 15000);
    Check(green == RGB(0, 128, 0), "edRecordStatus on green");
    Click(form, controlId("bbStartStop"));
    Same(CtlText(form, "edRetcode5"), "ERROR", "a failed start: edRetcode5");
    // A failed start must leave both the mask in this field and the caption of the button as they
    // were.
    Same(CtlText(form, "edStartStop"), "**************", "a failed start: edStartStop");
    Same(CtlText(form, "bbStartStop"), "Start", "a failed start: the caption stays");
    PostMessageW(form, WM_CLOSE, 0, 0);
    Check(q.Ended(15000), "closing the form ends the program");
}

// Adds to the int behind n and always returns TRUE, so the enumeration goes through all the
// windows instead of stopping at the first box.
BOOL CALLBACK CountBoxes(HWND w, LPARAM n)
{
    wchar_t cls[16] = {};
    GetClassNameW(w, cls, 16);
    if (IsWindowVisible(w) && lstrcmpW(cls, L"#32770") == 0)
        ++*reinterpret_cast<int*>(n);
    return TRUE;
}

void CheckToolNoLibrary()
{
    Program p;
    if (!p.Start(L"VKTTestAPI.exe", ""))
        return;
    // In the order the boxes must appear. They share one caption, so only the text tells them
    // apart, and the second can be found only once the first is closed.
    const char* expected[] = {"Fehler VKT_GetDLLInfo()", "Fehler VKT_IsDatenloggerPluged()"};
    for (const char* text : expected) {
        HWND box = FindTop(p, L"#32770", L"API_DLL", nullptr, 20000);
        Check(box != nullptr, std::string("a box captioned \"API_DLL\" for ") + text);
        if (!box)
            return;
        const Box b = ReadBox(box);
        Same(b.text, text, "the box's text");
        Check(b.ok && b.cancel, "the box has OK and Cancel");
        // text is the array element itself, so comparing pointers is enough to know the first
        // round. One box is closed with OK and the other with Cancel, and the form must open after
        // both.
        CloseBox(box, text == expected[0] ? IDOK : IDCANCEL);
    }
    HWND form = FindTop(p, L"TForm1", L"VKT API Check", nullptr, 20000);
    Check(form != nullptr, "the form opens after the two boxes");
    if (form) {
        Same(CtlText(form, "edDLLVersion"), "****************", "edDLLVersion keeps its mask");
        Same(CtlText(form, "edDLLTimeDate"), "****************", "edDLLTimeDate keeps its mask");
        Same(CtlText(form, "edPlug"), "****************", "edPlug keeps its mask");
        // Every tick's plug check fails again: one box at a time.
        HWND box = FindTop(p, L"#32770", L"API_DLL", nullptr, 20000);
        Check(box != nullptr && ReadBox(box).text == "Fehler VKT_IsDatenloggerPluged()",
              "a tick's plug check shows its box");
        // The box is left open for half a second while more ticks fall due; a program that didn't
        // hold them back would have stacked up further boxes by then.
        Sleep(500);
        int boxes = 0;
        // Covers the windows of the program's first thread only. The box is still open afterwards,
        // and the destructor of p ends the program with it.
        EnumThreadWindows(p.pi.dwThreadId, CountBoxes, reinterpret_cast<LPARAM>(&boxes));
        Check(boxes == 1, "one box at a time while ticks fall due (" + std::to_string(boxes) + ")");
    }
}

void RealNoLogger()
{
    // The two programs are tested one after the other, each inside its own condition, so the check
    // tool runs even when the demo failed to start or open.
    Program demo;
    if (demo.Start(L"LoggerDemo.exe", "")) {
        HWND dlg = FindTop(demo, L"#32770", kDemoCaption, nullptr, 20000);
        Check(dlg != nullptr, "dialog 102 opens on the real library");
        if (dlg) {
            const std::string version = ItemText(dlg, 1004);
            // rfind with position 0 tests only the beginning of the text, so the date behind the
            // version may be anything.
            Check(version.rfind("1.15  -  ", 0) == 0, "the real library's version: " + version);
            Click(dlg, 1022);
            Same(ItemText(dlg, 1001), "Kein Datenlogger vorhanden!", "no logger: 1001");
            PostMessageW(dlg, WM_CLOSE, 0, 0);
            Check(demo.Ended(15000), "closing the dialog ends the program");
        }
    }
    Program tool;
    if (tool.Start(L"VKTTestAPI.exe", "")) {
        HWND form = FindTop(tool, L"TForm1", L"VKT API Check", nullptr, 20000);
        Check(form != nullptr, "the check tool opens on the real library");
        if (form) {
            Same(CtlText(form, "edDLLVersion"), "1.15", "the real library's version");
            Same(CtlText(form, "edPlug"), "Datenlogger unplugged", "no logger: edPlug");
            Same(CtlText(form, "edRetcode2"), "OK", "no logger: edRetcode2");
            // The first tick's status query, once the timer has ticked.
            WaitFor([&] { return CtlText(form, "edRetcode3") == "*****"; }, 10000);
            // Compared again after the wait, whose result isn't used, so that a timeout is
            // reported with the text actually shown.
            Same(CtlText(form, "edRetcode3"), "*****", "no logger: edRetcode3");
            Same(CtlText(form, "edRecordStatus"), std::string(28, '*'), "no logger: edRecordStatus");
            Shot(form, L"VKTTestAPI_nologger.bmp");
            PostMessageW(form, WM_CLOSE, 0, 0);
            Check(tool.Ended(15000), "closing the form ends the program");
        }
    }
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    // REPORT is argv[3], so at least 4 entries are needed. Exit code 2 keeps a wrong call apart
    // from failed checks, which give 1.
    if (argc < 4) {
        std::fprintf(stderr, "usage: gui_driver MODE DIR REPORT [SHOTDIR]\n");
        return 2;
    }
    const std::wstring mode = argv[1];
    // Set before a mode runs, since ClearCalls and Program::Start build their paths from it.
    g_dir = argv[2];
    // Mode "w" empties an existing report, so results of an earlier run can't be taken for those
    // of this one.
    g_report = _wfopen(argv[3], L"w");
    if (argc > 4)
        g_shots = argv[4];
    // An unknown mode ends in a failed check, so a misspelt name can't pass as a run without
    // failures.
    if (mode == L"demo-standin")
        DemoStandin();
    else if (mode == L"checktool-standin")
        CheckToolStandin();
    else if (mode == L"checktool-nolib")
        CheckToolNoLibrary();
    else if (mode == L"real-nologger")
        RealNoLogger();
    else
        Check(false, "known mode");
    // Written last, after the mode has returned and its programs have been ended; a report without
    // this line comes from a run that didn't finish.
    Line(g_failures == 0 ? "result: ok" : "result: FAIL");
    if (g_report)
        std::fclose(g_report);
    return g_failures == 0 ? 0 : 1;
}
