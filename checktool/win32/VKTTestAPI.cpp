// The check tool for Windows: the form of FormRules.h as one native window
// with plain controls, the handlers of FormHandlers.h behind it. VKT_API.DLL
// is loaded by name on the first call of one of the six functions, each
// function looked up on its own first call.
#include <windows.h>
#include <commctrl.h>

#include "FormHandlers.h"
#include "FormRules.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace checktool;
using namespace checktool::rules;

namespace {

// ---- Binding of the library ----------------------------------------------

class BindingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stays null after a failed load, so the next call of a library function tries again. Once set it
// is never released here, and the library stays loaded until the process ends.
HMODULE g_library = nullptr;

// Loads the library unless an earlier load succeeded, then the function.
FARPROC Bind(const char* name, FARPROC& slot)
{
    // A filled slot skips both the load and the lookup, so after its first success a function
    // costs one test per call.
    if (slot)
        return slot;
    if (!g_library) {
        g_library = LoadLibraryA("VKT_API.DLL");
        if (!g_library)
            throw BindingError("VKT_API.DLL cannot be loaded (error " + std::to_string(GetLastError()) + ")");
    }
    // A failed lookup leaves the slot null. The next call looks the name up again and throws
    // again, so no caller ever gets a null address.
    slot = GetProcAddress(g_library, name);
    if (!slot)
        throw BindingError(std::string("VKT_API.DLL has no function ") + name);
    return slot;
}

// The cast is unchecked: Fn has to state the export's real parameters and calling convention, and
// the compiler cannot notice a mismatch.
template <class Fn>
Fn Function(const char* name, FARPROC& slot)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(Bind(name, slot)));
}

// One slot per export, null at start because namespace-scope variables are zero-initialised; Bind
// reads null as "not looked up yet". Two wrappers sharing a slot would both call whichever
// function was bound first.
FARPROC g_getDllInfo, g_plugged, g_getStatus, g_start, g_stop, g_trigger;

// Like the five wrappers below, this passes the library's return value on unchanged and throws
// BindingError when the library or function cannot be bound. Callers therefore meet two separate
// kinds of failure.
int VKT_GetDLLInfo(char* version, char* date)
{
    return Function<int(__cdecl*)(char*, char*)>("VKT_GetDLLInfo", g_getDllInfo)(version, date);
}
int VKT_IsDatenloggerPluged(char* plugged)
{
    return Function<int(__cdecl*)(char*)>("VKT_IsDatenloggerPluged", g_plugged)(plugged);
}
int VKT_RecordGetStatus(unsigned char* state, unsigned short* triggerCount, unsigned short* recordNr)
{
    return Function<int(__cdecl*)(unsigned char*, unsigned short*, unsigned short*)>("VKT_RecordGetStatus",
                                                                                     g_getStatus)(
        state, triggerCount, recordNr);
}
int VKT_RecordStart() { return Function<int(__cdecl*)()>("VKT_RecordStart", g_start)(); }
int VKT_RecordStop() { return Function<int(__cdecl*)()>("VKT_RecordStop", g_stop)(); }
int VKT_RecordTrigger() { return Function<int(__cdecl*)()>("VKT_RecordTrigger", g_trigger)(); }

// Filled by position, so the order must be that of the members of LibraryFunctions. The last three
// have the same type, and swapping them would still compile.
const LibraryFunctions kLibrary = {VKT_GetDLLInfo,  VKT_IsDatenloggerPluged, VKT_RecordGetStatus,
                                   VKT_RecordStart, VKT_RecordStop,          VKT_RecordTrigger};

// ---- The window -------------------------------------------------------------

constexpr UINT_PTR kTimer1 = 1;

std::wstring Wide(const std::string& text)
{
    // The form's texts are ASCII; the library's bytes are taken as the ANSI code page.
    if (text.empty())
        return std::wstring();
    // The first call only measures. With an explicit length no terminator is counted, so n is
    // exactly the string's size. A length of 0 is an error to this function, hence the early
    // return for empty text.
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

HFONT MakeFont(int height, const char* face)
{
    return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, Wide(face).c_str());
}

class TForm1 final : public FormFace {
public:
    HWND hWnd = nullptr;

    void Create(HINSTANCE instance, int show);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

private:
    // Looks the child up by its id on every call, so it works only after Create has made that
    // child; before that the result is null.
    HWND Control(const char* name) const { return GetDlgItem(hWnd, controlId(name)); }

    // The form's sizes are pixels at 96 DPI; the program is aware of the
    // system's DPI (its manifest says so) and scales them to it itself.
    int Scale(int pixels) const { return MulDiv(pixels, dpi_, 96); }
    // Group `index`'s place in a client area `clientWidth` pixels wide.
    RECT GroupPlace(std::size_t index, int clientWidth) const
    {
        const Rect r = groupRect(index, clientWidth);
        return {Scale(r.left), Scale(r.top), Scale(r.left) + r.width, Scale(r.top) + Scale(r.height)};
    }

    // The shared handlers' view of the window.
    void setText(const char* control, const std::string& text) override
    {
        SetWindowTextW(Control(control), Wide(text).c_str());
    }
    // Paints what is already invalid at once, without waiting for the message loop, which cannot
    // run while a handler is busy.
    void repaint(const char* control) override { UpdateWindow(Control(control)); }
    void setStatusColour(StatusColour colour) override
    {
        // Only remembered here. The invalidated edit asks for its colours through WM_CTLCOLOREDIT
        // when it repaints, and Handle answers from this field.
        statusColour_ = colour;
        InvalidateRect(Control("edRecordStatus"), nullptr, TRUE);
    }
    void setProgress(int position) override
    {
        SendMessageW(Control("ProgressBar1"), PBM_SETPOS, static_cast<WPARAM>(position), 0);
    }
    void resetProgress(int max) override
    {
        HWND bar = Control("ProgressBar1");
        SendMessageW(bar, PBM_SETRANGE32, 0, max);
        SendMessageW(bar, PBM_SETPOS, 0, 0);
        SendMessageW(bar, PBM_SETSTEP, 0, 0);
        UpdateWindow(bar);
    }
    // The timer runs from the end of creation on; setting it again would
    // restart its interval.
    void startTimer() override { SetTimer(hWnd, kTimer1, kTimerIntervalMs, nullptr); }
    // Blocks the window's own thread: nothing is painted and no click or timer is handled
    // meanwhile, so text that must be visible during the pause needs a repaint first.
    void pause(int milliseconds) override { Sleep(static_cast<DWORD>(milliseconds)); }
    void showApiError(const char* exportName) override;
    bool boxOpen() const override { return openBoxes_ > 0; }

    void RunHandler(void (*handler)(FormFace&, const LibraryFunctions&));

    int dpi_ = 96;
    HFONT formFont_ = nullptr;
    HFONT slashFont_ = nullptr;
    // The colour constants hold red in the high byte, while RGB builds a value with red in the low
    // byte. For example 0xFF8000 splits into 255, 128, 0 and becomes 0x0080FF. Handle lends these
    // brushes to Windows at each repaint, so they must live as long as the window.
    HBRUSH red_ = CreateSolidBrush(RGB((kRed >> 16) & 0xFF, (kRed >> 8) & 0xFF, kRed & 0xFF));
    HBRUSH green_ = CreateSolidBrush(RGB((kGreen >> 16) & 0xFF, (kGreen >> 8) & 0xFF, kGreen & 0xFF));
    StatusColour statusColour_ = StatusColour::Window;
    // A count and not a flag, because a message box keeps dispatching messages and a handler run
    // from there can open a second one. Closing the inner box must not make boxOpen() report false
    // while the outer is still up.
    int openBoxes_ = 0;
};

TForm1 Form1;

LRESULT CALLBACK FormProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Messages arrive while CreateWindowExW is still running, before Create can store its result.
    // Handle uses the member hWnd, so it has to be set from the very first message.
    if (!Form1.hWnd)
        Form1.hWnd = hWnd;
    return Form1.Handle(message, wParam, lParam);
}

void TForm1::Create(HINSTANCE instance, int show)
{
    const FormWindow& window = formWindow();
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    // The group boxes follow the width; the whole window is drawn anew on
    // every change of size, or their old right edges would stay on screen.
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = FormProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"TForm1";
    RegisterClassExW(&wc);

    HDC screen = GetDC(nullptr);
    dpi_ = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    formFont_ = MakeFont(Scale(window.fontHeight), window.fontFace);
    // The sizes are the outer window's; its place on the screen is not scaled.
    hWnd = CreateWindowExW(0, L"TForm1", Wide(window.caption).c_str(), WS_OVERLAPPEDWINDOW,
                           window.left, window.top, Scale(window.width), Scale(window.height), nullptr, nullptr,
                           instance, nullptr);
    if (!hWnd)
        throw std::runtime_error("the window cannot be created");

    RECT client;
    GetClientRect(hWnd, &client);
    // Group boxes first (behind their controls), then the controls in tab
    // order, which is the order Tab walks, then the rest.
    std::map<std::string, std::pair<const Component*, int>> where;  // name -> component, group top
    const std::vector<FormGroup>& groups = formGroups();
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const FormGroup& group = groups[i];
        const RECT r = GroupPlace(i, client.right);
        HWND box = CreateWindowExW(0, L"BUTTON", Wide(group.box.text).c_str(), WS_CHILD | WS_VISIBLE | BS_GROUPBOX,
                                   r.left, r.top, r.right - r.left, r.bottom - r.top, hWnd,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(controlId(group.box.name))), instance,
                                   nullptr);
        SendMessageW(box, WM_SETFONT, reinterpret_cast<WPARAM>(formFont_), FALSE);
        for (const Component& c : group.controls)
            where[c.name] = {&c, r.top};
    }
    auto create = [&](const Component& c, int groupTop) {
        const wchar_t* cls = L"STATIC";
        DWORD style = WS_CHILD | WS_VISIBLE;
        DWORD exStyle = 0;
        int width = Scale(c.width);
        int height = Scale(c.height);
        switch (c.kind) {
        case Kind::Edit:
            cls = L"EDIT";
            style |= WS_TABSTOP | ES_AUTOHSCROLL | (c.readOnly ? ES_READONLY : 0);
            exStyle = WS_EX_CLIENTEDGE;
            break;
        case Kind::Button:
            cls = L"BUTTON";
            style |= WS_TABSTOP | BS_PUSHBUTTON;
            break;
        case Kind::ProgressBar:
            cls = PROGRESS_CLASSW;
            style |= PBS_SMOOTH;
            break;
        case Kind::Label:
        case Kind::GroupBox:
            style |= SS_LEFTNOWORDWRAP | SS_NOPREFIX;
            break;
        }
        HFONT font = formFont_;
        if (c.fontHeight != 0) {
            if (!slashFont_)
                slashFont_ = MakeFont(Scale(c.fontHeight), formWindow().fontFace);
            font = slashFont_;
        }
        if (c.kind == Kind::Label) {
            // A label sizes itself to its text (the height too, for a fixed width).
            HDC dc = GetDC(hWnd);
            HGDIOBJ old = SelectObject(dc, font);
            SIZE size;
            const std::wstring text = Wide(c.text);
            GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
            SelectObject(dc, old);
            ReleaseDC(hWnd, dc);
            if (width == 0)
                width = size.cx;
            if (height == 0)
                height = size.cy;
        }
        HWND w = CreateWindowExW(exStyle, cls, Wide(c.text).c_str(), style, Scale(c.left), groupTop + Scale(c.top),
                                 width, height, hWnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(controlId(c.name))),
                                 instance, nullptr);
        SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        if (c.kind == Kind::ProgressBar) {
            SendMessageW(w, PBM_SETRANGE32, 0, 10);
            SendMessageW(w, PBM_SETSTEP, 1, 0);
        }
    };
    for (const char* name : tabOrder()) {
        const auto it = where.find(name);
        if (it != where.end()) {
            create(*it->second.first, it->second.second);
            where.erase(it);
        }
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        for (const Component& c : groups[i].controls)
            if (where.count(c.name))
                create(c, GroupPlace(i, client.right).top);
    }

    checktool::FormCreate(*this, kLibrary);
    ShowWindow(hWnd, show);
    // The first control of the tab order has the focus.
    SetFocus(Control(tabOrder().front()));
    UpdateWindow(hWnd);
}

void TForm1::showApiError(const char* exportName)
{
    // Raised before the box opens, since timer messages still reach Handle while it is up and
    // boxOpen() must already be true then. The button pressed makes no difference.
    ++openBoxes_;
    MessageBoxW(hWnd, Wide(apiErrorText(exportName)).c_str(), L"API_DLL", MB_OKCANCEL);
    --openBoxes_;
}

// An error that escapes a handler goes to the application's error display,
// and the message loop goes on.
void TForm1::RunHandler(void (*handler)(FormFace&, const LibraryFunctions&))
{
    // Kept outside the try block so that the box opens only after the exception has been dealt
    // with. Nothing may escape from here, as the caller is a window procedure called by Windows.
    std::string message;
    try {
        handler(*this, kLibrary);
        return;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        // Not an error object of ours: shown with an empty message.
    }
    ++openBoxes_;
    MessageBoxW(hWnd, Wide(message).c_str(), L"VKTTestAPI", MB_OK | MB_ICONERROR);
    --openBoxes_;
}

LRESULT TForm1::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_TIMER:
        if (wParam == kTimer1)
            RunHandler(checktool::Timer1Timer);
        return 0;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED) {
            if (LOWORD(wParam) == controlId("bbStartStop"))
                RunHandler(checktool::bbStartStopClick);
            else if (LOWORD(wParam) == controlId("bbTrigger"))
                RunHandler(checktool::bbTriggerClick);
        }
        return 0;
    case WM_CTLCOLOREDIT:
        if (reinterpret_cast<HWND>(lParam) == Control("edRecordStatus") && statusColour_ != StatusColour::Window) {
            const unsigned rgb = statusColour_ == StatusColour::Red ? kRed : kGreen;
            SetBkColor(reinterpret_cast<HDC>(wParam), RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
            return reinterpret_cast<LRESULT>(statusColour_ == StatusColour::Red ? red_ : green_);
        }
        break;
    case WM_CTLCOLORSTATIC: {
        // Labels and group boxes on the form's button face; a read-only edit
        // keeps the window colour of an edit.
        HDC dc = reinterpret_cast<HDC>(wParam);
        wchar_t cls[16] = {};
        GetClassNameW(reinterpret_cast<HWND>(lParam), cls, 16);
        const int colour = lstrcmpiW(cls, L"EDIT") == 0 ? COLOR_WINDOW : COLOR_BTNFACE;
        SetBkColor(dc, GetSysColor(colour));
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(colour));
    }
    case DM_GETDEFID: {
        // IsDialogMessage asks the window for its default button on Enter:
        // the push button that has the focus, as in a dialog. (A window that
        // is not a dialog makes none of its buttons the default one.)
        HWND focus = GetFocus();
        if (focus && IsChild(hWnd, focus) && IsWindowEnabled(focus) &&
            (SendMessageW(focus, WM_GETDLGCODE, 0, 0) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)))
            return MAKELRESULT(GetDlgCtrlID(focus), DC_HASDEFID);
        return 0;
    }
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        info->ptMinTrackSize.x = Scale(formWindow().minWidth);
        info->ptMinTrackSize.y = Scale(formWindow().minHeight);
        return 0;
    }
    case WM_SIZE: {
        // The groups follow the width only.
        const std::vector<FormGroup>& groups = formGroups();
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const RECT r = GroupPlace(i, LOWORD(lParam));
            SetWindowPos(Control(groups[i].box.name), nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        }
        return 0;
    }
    case WM_CLOSE:
        // FormClose: the application ends.
        DestroyWindow(hWnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show)
{
    // Registers the progress bar's window class, which must happen before Create makes one.
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    // Covers creation only; errors in later handlers are caught by RunHandler. The box has no
    // owner, as the window may not exist.
    try {
        Form1.Create(instance, show);
    } catch (const std::exception& e) {
        MessageBoxW(nullptr, Wide(e.what()).c_str(), L"VKTTestAPI", MB_OK | MB_ICONERROR);
        return 1;
    }
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; the comparison ends the loop on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Tab and the arrow keys move between the controls.
        if (!IsDialogMessageW(Form1.hWnd, &msg)) {
            // Reached only for messages that IsDialogMessageW did not process; those it did are
            // already dispatched and must not be sent twice.
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return static_cast<int>(msg.wParam);
}
