// What the demo's handlers decide: which export they call, with what, and
// what the dialog shows afterwards. Shared by the Qt dialog and the native
// Windows dialog, each of which supplies the few things a handler asks of
// its window (the "face" below) and routes its messages here.
#pragma once

#include <cstddef>
#include <string>

// Window timers of the download and the delete-all polling.
constexpr unsigned kDownloadTimerId = 0x8001;
constexpr unsigned kDeleteTimerId = 0x8002;
constexpr unsigned kTimerPeriodMs = 1000;

// Message box types and save-file dialog options, by the values of the
// Windows API (whose macro names these are not, as <windows.h> takes them).
namespace demo {
enum : unsigned {
    BoxOk = 0x0000,
    BoxIconError = 0x0010,
    BoxIconMask = 0x00F0,
};
enum : unsigned {
    SaveOverwritePrompt = 0x0002,
    SaveHideReadOnly = 0x0004,
    SaveEnableSizing = 0x00800000,
};
}  // namespace demo

// Alignment of a list view column.
enum class ColumnAlign { Left, Right, Centre };

struct ListColumn {
    const char* heading;  // UTF-8
    ColumnAlign align;
    int width;            // pixels
};

// The five columns of the recording list.
constexpr int kListColumnCount = 5;
extern const ListColumn kListColumns[kListColumnCount];

// The save-file dialog of the download: default extension "qz3", file name
// "Muster", one filter entry and the options above.
struct SaveFileRequestData {
    const char* defaultExt;
    const char* fileName;
    const char* filter;  // "description|patterns|" pairs
    unsigned flags;
};
extern const SaveFileRequestData kDownloadSaveRequest;

// A Latin-1 text (the library's bytes) as UTF-8.
std::string Latin1ToUtf8(const char* text, std::size_t length);

class LoggerDemoLogic {
public:
    LoggerDemoLogic() = default;
    virtual ~LoggerDemoLogic();
    LoggerDemoLogic(const LoggerDemoLogic&) = delete;
    LoggerDemoLogic& operator=(const LoggerDemoLogic&) = delete;

    int m_nRecording = 0;
    void* m_pRows = nullptr;
    unsigned m_nDownloadTimer = 0;
    unsigned m_nDeleteTimer = 0;

    // The click of control `id`; false for a control without a handler.
    bool OnCommand(int id);

    void ShowDllVersion();
    void InitRecordList();
    void FillRecordList(const void* rows, int count);

    void OnReadPlugState();
    void OnDebugApi();
    void OnStartStop();
    void OnTrigger();
    void OnStatus();
    void OnGetInfo();
    void OnGetDir();
    void OnDeleteAll();
    void OnDownloadStart();
    void OnDownloadStart2();
    // The polling of the two timers; the face then passes the message on.
    void OnTimer(unsigned nIDEvent);
    // Frees the row block; the face then closes the dialog.
    void OnClose();

protected:
    void FreeRows();

    // The face: what a handler asks of its window. Texts are UTF-8.
    virtual bool HasItem(int id) const = 0;
    virtual void SetItemText(int id, const std::string& text) = 0;
    virtual std::string ItemText(int id) const = 0;
    // Enables or disables a control and repaints it at once, so that it shows
    // its state during a library call that blocks the window.
    virtual void EnableItem(int id, bool enable) = 0;
    // Whether control `id` has the dialog's keyboard focus; gives it the focus.
    virtual bool ItemHasFocus(int id) const = 0;
    virtual void FocusItem(int id) = 0;
    virtual bool IsItemChecked(int id) const = 0;
    // Starts window timer `id` (restarting a running one); returns the id, 0 on failure.
    virtual unsigned StartTimer(unsigned id, unsigned milliseconds) = 0;
    virtual void StopTimer(unsigned id) = 0;
    virtual void ShowMessageBox(const std::string& text, const std::string& caption, unsigned type) = 0;
    // The chosen full path in the file system's encoding; false when cancelled.
    virtual bool AskSaveFileName(const SaveFileRequestData& request, std::string& path) = 0;
    virtual bool HasList() const = 0;
    virtual void ListClear() = 0;
    virtual void ListAddColumn(int column, const ListColumn& layout) = 0;
    // Inserts row `row` with the texts of its five columns.
    virtual void ListInsertRow(int row, const std::string (&texts)[kListColumnCount]) = 0;
    virtual void SpinSetRange(short lower, short upper) = 0;
    virtual void SpinSetPos(short pos) = 0;
    // The program file's name without extension.
    virtual std::string ApplicationName() const = 0;

private:
    class DisabledDuringCall;

    int ReadIndex() const;
    void StopDownloadTimer();
    void StopDeleteTimer();
};
