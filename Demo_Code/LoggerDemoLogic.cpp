/*
 * Turns the clicks and timer ticks of the demo dialog into calls of the VKT library and shows the
 * outcome through virtual functions that a window class supplies. OnCommand finds the clicked id
 * in a table and runs its handler, which calls the library, reads the result code and updates
 * texts, buttons, list or spin range. Downloads and the deletion of files go on after their start
 * call, so these handlers start a timer and OnTimer polls until the library reports the end.
 * Shared between calls are the recording flag, two timer ids that are zero while stopped, and the
 * row block owned by m_pRows.
 */
#include "LoggerDemoLogic.h"

#include "resource.h"

#include <VKT_API.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Counts the terminating zero, so the longest path OnDownloadStart passes on has 259 bytes.
constexpr std::size_t kPathBufferSize = 260;

// Buttons of dialog 102 and their click handlers.
struct CommandEntry {
    int id;
    void (LoggerDemoLogic::*handler)();
};
// A new button needs its entry here; without one OnCommand returns false and the click does
// nothing.
constexpr CommandEntry kCommandMap[] = {
    {IDC_BTN_READPLUG, &LoggerDemoLogic::OnReadPlugState},
    {IDC_BTN_TRIGGER, &LoggerDemoLogic::OnTrigger},
    {IDC_BTN_STARTSTOP, &LoggerDemoLogic::OnStartStop},
    {IDC_BTN_GETINFO, &LoggerDemoLogic::OnGetInfo},
    {IDC_BTN_GETDIR, &LoggerDemoLogic::OnGetDir},
    {IDC_BTN_DOWNLOAD, &LoggerDemoLogic::OnDownloadStart},
    {IDC_BTN_DELETEALL, &LoggerDemoLogic::OnDeleteAll},
    {IDC_BTN_DOWNLOAD2, &LoggerDemoLogic::OnDownloadStart2},
    {IDC_BTN_STATUS, &LoggerDemoLogic::OnStatus},
    {IDC_CHK_DEBUGAPI, &LoggerDemoLogic::OnDebugApi},
};

// The text of the row's field at `offset` (offsetof(FileInfoRow, ...)) up to
// its first zero byte. A field without a zero byte runs on into the next one,
// but never past the row block.
std::string RowText(const char* row, std::size_t offset, const char* blockEnd)
{
    const char* begin = row + offset;
    if (begin >= blockEnd)
        return std::string();
    // The search is limited to the rest of the block, because a field filled to its last byte has
    // no zero of its own.
    const void* zero = std::memchr(begin, 0, static_cast<std::size_t>(blockEnd - begin));
    const char* end = zero ? static_cast<const char*>(zero) : blockEnd;
    return Latin1ToUtf8(begin, static_cast<std::size_t>(end - begin));
}

std::string Latin1(const char* text)
{
    return Latin1ToUtf8(text, std::strlen(text));
}

}  // namespace

// The order must match the texts built in FillRecordList, which are assigned to the columns by
// position.
const ListColumn kListColumns[kListColumnCount] = {
    {"#", ColumnAlign::Left, 40},
    {"Name", ColumnAlign::Left, 150},
    {"Größe", ColumnAlign::Right, 100},
    {"Datum", ColumnAlign::Centre, 80},
    {"Uhrzeit", ColumnAlign::Centre, 80},
};

const SaveFileRequestData kDownloadSaveRequest{
    "qz3", "Muster", "QZ3-Datei (*.qz3)|*.qz3|",
    demo::SaveHideReadOnly | demo::SaveOverwritePrompt | demo::SaveEnableSizing};

// A Latin-1 byte is also its Unicode code point, so bytes from 0x80 up become two UTF-8 bytes. For
// example 0xE4 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x24 = 0xA4. Zero bytes within length are copied
// like other characters.
std::string Latin1ToUtf8(const char* text, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A button disabled for the length of the library call it started, so that
// it shows that the call runs. A disabled control cannot keep the focus (Qt
// hands it on to the next control, Windows to none); the button that had it
// gets it back once it is enabled again, and the keys go on to it.
class LoggerDemoLogic::DisabledDuringCall {
public:
    // The focus is read in the initialiser list, before the body disables the control and thereby
    // loses it.
    DisabledDuringCall(LoggerDemoLogic& dialog, int id)
        : m_dialog(dialog), m_id(id), m_hadFocus(dialog.ItemHasFocus(id))
    {
        m_dialog.EnableItem(m_id, false);
    }
    ~DisabledDuringCall()
    {
        // Enabling comes first, since a disabled control cannot take the focus.
        m_dialog.EnableItem(m_id, true);
        if (m_hadFocus)
            m_dialog.FocusItem(m_id);
    }
    // A copy would enable the button a second time, possibly while the call still runs.
    DisabledDuringCall(const DisabledDuringCall&) = delete;
    DisabledDuringCall& operator=(const DisabledDuringCall&) = delete;

private:
    LoggerDemoLogic& m_dialog;
    int m_id;
    bool m_hadFocus;
};

LoggerDemoLogic::~LoggerDemoLogic()
{
    // Enter and Escape end the dialog without a close request; the row
    // block goes with the dialog then.
    FreeRows();
}

bool LoggerDemoLogic::OnCommand(int id)
{
    for (const CommandEntry& entry : kCommandMap) {
        if (entry.id == id) {
            (this->*entry.handler)();
            return true;
        }
    }
    return false;
}

void LoggerDemoLogic::ShowDllVersion()
{
    // Both buffers start zeroed and get a zero in their last byte after the call, so the later
    // string functions stop inside them whatever the library wrote.
    char version[260] = {};
    char date[260] = {};
    if (VKT_GetDLLInfo(version, date) == 1) {
        std::strcpy(version, "?");
        std::strcpy(date, "?");
    }
    version[sizeof version - 1] = '\0';
    date[sizeof date - 1] = '\0';
    if (HasItem(IDC_DLLVERSION)) {
        // Two texts of at most 259 characters, five for the separator and the final zero make 524
        // bytes, so nothing is cut.
        char line[600];
        std::snprintf(line, sizeof line, "%s  -  %s", version, date);
        SetItemText(IDC_DLLVERSION, Latin1(line));
    }
}

void LoggerDemoLogic::OnReadPlugState()
{
    char plugged = 0;
    // The library is asked even when the dialog has no item to show the answer.
    const int result = VKT_IsDatenloggerPluged(&plugged);
    if (!HasItem(IDC_PLUGSTATE))
        return;
    if (result != 0)
        SetItemText(IDC_PLUGSTATE, "PnP-Fehler");
    else if (plugged == 1)
        SetItemText(IDC_PLUGSTATE, "Datenlogger vorhanden!");
    else if (plugged == 0)
        SetItemText(IDC_PLUGSTATE, "Kein Datenlogger vorhanden!");
    else
        SetItemText(IDC_PLUGSTATE, "?");
}

void LoggerDemoLogic::OnDebugApi()
{
    VKT_LogDLL(IsItemChecked(IDC_CHK_DEBUGAPI) ? 1 : 0);
}

// The flag, the button text and the trigger button change only after the library reports success.
// A failed start therefore leaves the dialog ready to start again, and a failed stop leaves it
// recording.
void LoggerDemoLogic::OnStartStop()
{
    if (m_nRecording == 0) {
        if (VKT_RecordStart() != 0) {
            SetItemText(IDC_RECORD_RESULT, "Fehler Start!");
            return;
        }
        m_nRecording = 1;
        SetItemText(IDC_BTN_STARTSTOP, "Stop");
        EnableItem(IDC_BTN_TRIGGER, true);
        SetItemText(IDC_RECORD_RESULT, "Start erfolgreich!");
    } else if (m_nRecording == 1) {
        if (VKT_RecordStop() != 0) {
            SetItemText(IDC_RECORD_RESULT, "Fehler Stop!");
            return;
        }
        m_nRecording = 0;
        SetItemText(IDC_BTN_STARTSTOP, "Start");
        EnableItem(IDC_BTN_TRIGGER, false);
        SetItemText(IDC_RECORD_RESULT, "Stop erfolgreich!");
    }
}

void LoggerDemoLogic::OnTrigger()
{
    // The trigger button is enabled only while recording; this test covers a click that arrives by
    // another way.
    if (m_nRecording != 1)
        return;
    SetItemText(IDC_RECORD_RESULT, VKT_RecordTrigger() == 0 ? "Setze Trigger" : "Fehler Trigger");
}

void LoggerDemoLogic::OnStatus()
{
    // The status query blocks the window for more than a second; the
    // disabled button is painted before it.
    const DisabledDuringCall disabled(*this, IDC_BTN_STATUS);
    unsigned char status = 0;
    unsigned short triggerCount = 0;
    unsigned short recordNr = 0;
    if (VKT_RecordGetStatus(&status, &triggerCount, &recordNr) != 0) {
        // The guard object lives until the function returns, so the button stays disabled while
        // this box is open.
        ShowMessageBox("Fehler in VKT_RecordGetStatus()", "Abbruch", demo::BoxOk | demo::BoxIconError);
    } else {
        char text[100];
        std::snprintf(text, sizeof text, "Status=%u\nTigger=%u\nRecordNr=%u\n", unsigned{status},
                      unsigned{triggerCount}, unsigned{recordNr});
        SetItemText(IDC_STATUS, text);
    }
}

void LoggerDemoLogic::InitRecordList()
{
    for (int column = 0; column < kListColumnCount; ++column)
        ListAddColumn(column, kListColumns[column]);
}

// The block must hold at least count rows. The texts are copied out of it, and with a count of
// zero nothing is inserted.
void LoggerDemoLogic::FillRecordList(const void* rows, int count)
{
    const char* block = static_cast<const char*>(rows);
    // The end of the whole block, not of one row, is the limit handed to RowText.
    const char* blockEnd = block + static_cast<std::size_t>(count) * sizeof(FileInfoRow);
    for (int i = 0; i < count; ++i) {
        const char* row = block + static_cast<std::size_t>(i) * sizeof(FileInfoRow);
        const std::string texts[kListColumnCount] = {
            std::to_string(i + 1),
            RowText(row, offsetof(FileInfoRow, name), blockEnd),
            RowText(row, offsetof(FileInfoRow, size), blockEnd),
            RowText(row, offsetof(FileInfoRow, date), blockEnd),
            RowText(row, offsetof(FileInfoRow, time), blockEnd),
        };
        ListInsertRow(i, texts);
    }
}

// Freeing null does nothing, and the reset to null lets OnGetDir, OnClose and the destructor call
// this one after another without freeing a block twice.
void LoggerDemoLogic::FreeRows()
{
    std::free(m_pRows);
    m_pRows = nullptr;
}

void LoggerDemoLogic::OnGetInfo()
{
    if (!HasItem(IDC_FILECOUNT))
        return;
    int count = 0;
    // No recordings count as an error here, while OnGetDir accepts zero and shows an empty list.
    if (VKT_GetNumberOfRecords(&count) != 0 || count == 0) {
        SetItemText(IDC_FILECOUNT, "Fehler!");
        return;
    }
    char line[64];
    std::snprintf(line, sizeof line, "VKT-Dateien: %d", count);
    SetItemText(IDC_FILECOUNT, line);
    SpinSetRange(1, static_cast<short>(count & 0xFFFF));
    SpinSetPos(1);
}

void LoggerDemoLogic::OnGetDir()
{
    // The old rows go before the library is asked, so a failure further down leaves an empty list
    // rather than an outdated one.
    if (HasList())
        ListClear();
    FreeRows();
    if (!HasItem(IDC_DIR_STATUS))
        return;
    SetItemText(IDC_DIR_STATUS, "");

    int count = 0;
    if (VKT_GetNumberOfRecords(&count) != 0) {
        SetItemText(IDC_DIR_STATUS, "Fehler in YLD_API_GetNumberOfRecords!");
        return;
    }
    // The count is taken as unsigned: a negative one asks for more than
    // there is to allocate, so no block and no list.
    if (count < 0)
        return;
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(FileInfoRow);
    // For zero bytes malloc may return null, which the next test would take for lack of memory;
    // asking for one byte avoids that.
    m_pRows = std::malloc(bytes == 0 ? 1 : bytes);
    if (!m_pRows)
        return;

    SpinSetRange(1, static_cast<short>(count & 0xFFFF));
    SpinSetPos(1);

    // On failure the block is kept but not shown; the next FreeRows releases it.
    if (VKT_GetFileInfo(m_pRows, static_cast<unsigned>(count)) != 0) {
        SetItemText(IDC_DIR_STATUS, "Fehler in YLD_API_GetFileInfo!");
        return;
    }
    FillRecordList(m_pRows, count);
}

int LoggerDemoLogic::ReadIndex() const
{
    // Leading decimal digits of the edit's text; 0 when there are none.
    const std::string text = ItemText(IDC_EDIT_INDEX);
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    // The loop ends as soon as the value passes the int range, so the long long cannot overflow.
    // With "99999999999" it stops at 9999999999 after ten digits and the result is cut to
    // 2147483647; "-7x" gives -7.
    while (*p >= '0' && *p <= '9' && value <= 0x7FFFFFFF)
        value = value * 10 + (*p++ - '0');
    if (value > 0x7FFFFFFF)
        value = 0x7FFFFFFF;
    return static_cast<int>(negative ? -value : value);
}

// Setting the id to zero is what lets the next download start a timer again, as both start
// handlers test it.
void LoggerDemoLogic::StopDownloadTimer()
{
    if (m_nDownloadTimer != 0)
        StopTimer(kDownloadTimerId);
    m_nDownloadTimer = 0;
}

void LoggerDemoLogic::StopDeleteTimer()
{
    if (m_nDeleteTimer != 0)
        StopTimer(kDeleteTimerId);
    m_nDeleteTimer = 0;
}

void LoggerDemoLogic::OnDeleteAll()
{
    // Only the result 1 counts as failure; after another result the end of the deletion is found
    // by polling in OnTimer.
    if (VKT_DeleteAllFiles() == 1) {
        ShowMessageBox("Fehler in YLD_API_DeleteAllFiles()", "Abbruch", demo::BoxOk | demo::BoxIconError);
        return;
    }
    if (m_nDeleteTimer == 0)
        m_nDeleteTimer = StartTimer(kDeleteTimerId, kTimerPeriodMs);
}

void LoggerDemoLogic::OnDownloadStart()
{
    std::string chosen;
    if (!AskSaveFileName(kDownloadSaveRequest, chosen))
        return;
    // A path that does not fit the buffer would name another file once cut.
    if (chosen.empty() || chosen.size() >= kPathBufferSize || chosen.find('\0') != std::string::npos)
        return;
    // The zeroed buffer supplies the terminator, because memcpy copies only the characters of the
    // path.
    char path[kPathBufferSize] = {};
    std::memcpy(path, chosen.data(), chosen.size());

    const int index = ReadIndex();
    // A timer that already runs is kept, so a second start does not delay its next tick.
    if (m_nDownloadTimer == 0)
        m_nDownloadTimer = StartTimer(kDownloadTimerId, kTimerPeriodMs);

    const int result = VKT_DownloadStart(index, path);
    if (result == 1) {
        StopDownloadTimer();
    } else if (result == VKT_DOWNLOAD_NO_ROOM) {
        ShowMessageBox("Zu wenig Speicherplatz auf dem Ziellaufwerk!", ApplicationName(), demo::BoxOk);
        StopDownloadTimer();
    }
}

void LoggerDemoLogic::OnDownloadStart2()
{
    const int index = ReadIndex();
    if (m_nDownloadTimer == 0)
        m_nDownloadTimer = StartTimer(kDownloadTimerId, kTimerPeriodMs);
    if (VKT_DownloadStart2(index) == 1)
        StopDownloadTimer();
}

void LoggerDemoLogic::OnTimer(unsigned nIDEvent)
{
    if (nIDEvent == kDownloadTimerId) {
        const int progress = VKT_DownloadGetProgress();
        // The idle value is tested before the number is formatted, since it means the end and not
        // a percentage.
        if (progress == VKT_PROGRESS_IDLE) {
            SetItemText(IDC_PROGRESS, "Fertig");
            StopDownloadTimer();
        } else {
            char text[64];
            std::snprintf(text, sizeof text, "%d %%", progress);
            SetItemText(IDC_PROGRESS, text);
            if (progress == VKT_PROGRESS_OUT_OF_SPACE) {
                SetItemText(IDC_PROGRESS, "No space left on device!");
                StopDownloadTimer();
            }
        }
    } else if (nIDEvent == kDeleteTimerId) {
        if (VKT_DeleteAllFiles_IsWorking() != 1) {
            // The timer stops before the box opens; a box that handles messages while open would
            // otherwise let further ticks open more boxes.
            StopDeleteTimer();
            ShowMessageBox("Ready!", ApplicationName(), demo::BoxOk);
        }
    }
}

void LoggerDemoLogic::OnClose()
{
    FreeRows();
}
