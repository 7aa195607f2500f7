/*
 * Drives a data logger library from a Qt dialog: button clicks call the library, and its results
 * go into labels, a record list and message boxes. OnInitDialog wires the buttons to their
 * handlers and prepares the list, so it has to run before a handler does. Downloads and delete-all
 * run on after the call that starts them; a one-second timer polls them through OnTimer until they
 * end. The recording state, the two timer ids and the row block are members shared by the
 * handlers, and they change only after the call they depend on has answered.
 */
#include "LoggerDemoDlg.h"

#include "AboutDlg.h"
#include "DemoShell.h"
#include "LoggerDemo_rc.h"
#include "UpDownCtrl.h"
#include "resource.h"

#include <VKT_API.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The offsets must match the layout of FileInfoRow. They give name, date and time 12 bytes each,
// and the size text begins at byte 36.
constexpr std::size_t kRowSize = sizeof(FileInfoRow);
constexpr std::size_t kNameOffset = 0;
constexpr std::size_t kDateOffset = 12;
constexpr std::size_t kTimeOffset = 24;
constexpr std::size_t kSizeOffset = 36;
// Counts the closing zero, so the longest path that fits has 259 bytes.
constexpr std::size_t kPathBufferSize = 260;

// Buttons of dialog 102 and their click handlers.
struct CommandEntry {
    int id;
    void (CLoggerDemoDlg::*handler)();
};
// OnInitDialog walks this table, so a new button needs an entry here to react to clicks. An id the
// dialog lacks is skipped, which lets a reduced template work with the same table.
constexpr CommandEntry kCommandMap[] = {
    {IDC_BTN_READPLUG, &CLoggerDemoDlg::OnReadPlugState},
    {IDC_BTN_TRIGGER, &CLoggerDemoDlg::OnTrigger},
    {IDC_BTN_STARTSTOP, &CLoggerDemoDlg::OnStartStop},
    {IDC_BTN_GETINFO, &CLoggerDemoDlg::OnGetInfo},
    {IDC_BTN_GETDIR, &CLoggerDemoDlg::OnGetDir},
    {IDC_BTN_DOWNLOAD, &CLoggerDemoDlg::OnDownloadStart},
    {IDC_BTN_DELETEALL, &CLoggerDemoDlg::OnDeleteAll},
    {IDC_BTN_DOWNLOAD2, &CLoggerDemoDlg::OnDownloadStart2},
    {IDC_BTN_STATUS, &CLoggerDemoDlg::OnStatus},
    {IDC_CHK_DEBUGAPI, &CLoggerDemoDlg::OnDebugApi},
};

// Headings are UTF-8 and widths are pixels.
struct ColumnSpec {
    const char* heading;
    Qt::Alignment alignment;
    int width;
};
// The order is tied to the column numbers in FillRecordList. It differs from the order inside a
// row, where the size comes last.
const ColumnSpec kColumns[] = {
    {"#", Qt::AlignLeft, 40},
    {"Name", Qt::AlignLeft, 150},
    {"Größe", Qt::AlignRight, 100},
    {"Datum", Qt::AlignHCenter, 80},
    {"Uhrzeit", Qt::AlignHCenter, 80},
};

// The text at `offset` of a row up to its first zero byte. A field without
// a zero byte runs on into the next one, but never past the row block.
QString RowText(const char* row, std::size_t offset, const char* blockEnd)
{
    const char* begin = row + offset;
    if (begin >= blockEnd)
        return QString();
    const void* zero = std::memchr(begin, 0, static_cast<std::size_t>(blockEnd - begin));
    const char* end = zero ? static_cast<const char*>(zero) : blockEnd;
    // The length is passed explicitly because a text cut off at the block end has no zero byte
    // behind it.
    return QString::fromLatin1(begin, end - begin);
}

}  // namespace

CLoggerDemoDlg::CLoggerDemoDlg(QWidget* parent) : CLoggerDemoDlg(LoggerDemoDialogTemplate(), parent) {}

// The control members stay null until DoDataExchange binds them. A recording state of 0 matches
// the template, where the button reads Start and Trigger is disabled. The base class holds the
// template by reference, so tpl must outlive the dialog.
CLoggerDemoDlg::CLoggerDemoDlg(const DialogTemplate& tpl, QWidget* parent)
    : TemplateDialog(tpl, parent),
      m_chkDebugApi(nullptr),
      m_hIcon(LoadIconResource(IDR_MAINFRAME, 16)),
      m_btnStartStop(nullptr),
      m_btnTrigger(nullptr),
      m_txtRecordResult(nullptr),
      m_nRecording(0),
      m_txtStatus(nullptr),
      m_listRecords(nullptr),
      m_spinIndex(nullptr),
      m_editIndex(nullptr),
      m_pRows(nullptr),
      m_nDownloadTimer(0),
      m_nDeleteTimer(0),
      m_txtProgress(nullptr),
      m_btnStatus(nullptr)
{
}

CLoggerDemoDlg::~CLoggerDemoDlg()
{
    // Enter and Escape end the dialog without a close request; the row
    // block goes with the dialog then.
    FreeRows();
}

// DDX_Control fills a member only while it is null and the exchange runs towards the dialog, so
// repeated exchanges leave bound members alone. A control that is missing or of another type
// leaves its member null.
void CLoggerDemoDlg::DoDataExchange(CDataExchange* pDX)
{
    TemplateDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_BTN_STARTSTOP, m_btnStartStop);
    DDX_Control(pDX, IDC_BTN_TRIGGER, m_btnTrigger);
    DDX_Control(pDX, IDC_RECORD_RESULT, m_txtRecordResult);
    DDX_Control(pDX, IDC_LIST_RECORDS, m_listRecords);
    DDX_Control(pDX, IDC_SPIN_INDEX, m_spinIndex);
    DDX_Control(pDX, IDC_EDIT_INDEX, m_editIndex);
    DDX_Control(pDX, IDC_PROGRESS, m_txtProgress);
    DDX_Control(pDX, IDC_STATUS, m_txtStatus);
    DDX_Control(pDX, IDC_BTN_STATUS, m_btnStatus);
    DDX_Control(pDX, IDC_CHK_DEBUGAPI, m_chkDebugApi);
}

// The base step comes first, because the later steps use the control members and need them bound.
bool CLoggerDemoDlg::OnInitDialog()
{
    TemplateDialog::OnInitDialog();

    for (const CommandEntry& entry : kCommandMap) {
        // QAbstractButton covers the push buttons and the check box alike.
        if (auto* button = qobject_cast<QAbstractButton*>(GetDlgItem(entry.id))) {
            const auto handler = entry.handler;
            // The signal arrives after a check box has changed its state, so OnDebugApi reads the
            // new one. With the dialog as context object, the connection ends when the dialog is
            // destroyed.
            connect(button, &QAbstractButton::clicked, this, [this, handler] { (this->*handler)(); });
        }
    }

    // A template without a system menu yields null here, and the About entry is left out.
    if (GetSystemMenu()) {
        const QString strAboutMenu = LoadResString(IDS_ABOUTBOX);
        if (!strAboutMenu.isEmpty()) {
            GetSystemMenu()->addSeparator();
            AppendSystemMenuCommand(IDM_ABOUTBOX, strAboutMenu);
        }
    }

    setWindowIcon(m_hIcon);

    // Holds the index at 0 until OnGetInfo or OnGetDir learns how many records there are.
    m_spinIndex->SetRange(0, 0);

    ShowDllVersion();
    InitRecordList();
    return true;
}

void CLoggerDemoDlg::OnSysCommand(unsigned nID, long lParam)
{
    // Windows uses the low four bits of a system command itself, so they are masked off: 0x0013
    // compares as 0x0010. IDM_ABOUTBOX must therefore have its low four bits clear.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this);
        dlgAbout.DoModal();
    } else {
        TemplateDialog::OnSysCommand(nID, lParam);
    }
}

// OnPaint's painter is gone when it returns, which matters because a widget can have just one
// active painter at a time.
void CLoggerDemoDlg::paintEvent(QPaintEvent* e)
{
    OnPaint();
    TemplateDialog::paintEvent(e);
}

void CLoggerDemoDlg::OnPaint()
{
    if (!isMinimized())
        return;
    // Only drawn where the platform paints a minimised window's client area.
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    const int cxIcon = style()->pixelMetric(QStyle::PM_LargeIconSize);
    // Adding 1 before halving rounds an odd remainder up: a width of 37 with an icon of 32 gives
    // (37 - 32 + 1) / 2 = 3.
    const int x = (width() - cxIcon + 1) / 2;
    const int y = (height() - cxIcon + 1) / 2;
    painter.drawPixmap(x, y, m_hIcon.pixmap(cxIcon, cxIcon));
}

QIcon CLoggerDemoDlg::OnQueryDragIcon() const
{
    return m_hIcon;
}

// Null when the id is missing or belongs to something other than a label; callers test for that.
QLabel* CLoggerDemoDlg::StaticText(int id) const
{
    return qobject_cast<QLabel*>(GetDlgItem(id));
}

void CLoggerDemoDlg::ShowDllVersion()
{
    char version[260] = {};
    char date[260] = {};
    // A result of 1 means failure and puts question marks in place of both texts.
    if (VKT_GetDLLInfo(version, date) == 1) {
        std::strcpy(version, "?");
        std::strcpy(date, "?");
    }
    // Forces an end into both buffers, as snprintf reads them up to a zero byte.
    version[sizeof version - 1] = '\0';
    date[sizeof date - 1] = '\0';
    if (QLabel* text = StaticText(IDC_DLLVERSION)) {
        // Two texts of at most 259 characters, the separator of 5 and the closing zero need 524
        // bytes, so the line is not cut.
        char line[600];
        std::snprintf(line, sizeof line, "%s  -  %s", version, date);
        text->setText(QString::fromLatin1(line));
    }
}

void CLoggerDemoDlg::OnReadPlugState()
{
    char plugged = 0;
    const int result = VKT_IsDatenloggerPluged(&plugged);
    QLabel* text = StaticText(IDC_PLUGSTATE);
    if (!text)
        return;
    // The result is tested before the flag, because plugged still holds its preset 0 if the call
    // fails without writing it, and that would read as no logger present.
    if (result != 0)
        text->setText(QStringLiteral("PnP-Fehler"));
    else if (plugged == 1)
        text->setText(QStringLiteral("Datenlogger vorhanden!"));
    else if (plugged == 0)
        text->setText(QStringLiteral("Kein Datenlogger vorhanden!"));
    else
        text->setText(QStringLiteral("?"));
}

void CLoggerDemoDlg::OnDebugApi()
{
    VKT_LogDLL(m_chkDebugApi->isChecked() ? 1 : 0);
}

// Toggles between 0, stopped, and 1, recording. The state, the button caption and the Trigger
// button change together, and only once the library has reported success with 0. After a failure
// they stay as they were, so the next click tries the same action again.
void CLoggerDemoDlg::OnStartStop()
{
    if (m_nRecording == 0) {
        if (VKT_RecordStart() != 0) {
            m_txtRecordResult->setText(QStringLiteral("Fehler Start!"));
            return;
        }
        m_nRecording = 1;
        m_btnStartStop->setText(QStringLiteral("Stop"));
        m_btnTrigger->setEnabled(true);
        m_txtRecordResult->setText(QStringLiteral("Start erfolgreich!"));
    } else if (m_nRecording == 1) {
        if (VKT_RecordStop() != 0) {
            m_txtRecordResult->setText(QStringLiteral("Fehler Stop!"));
            return;
        }
        m_nRecording = 0;
        m_btnStartStop->setText(QStringLiteral("Start"));
        m_btnTrigger->setEnabled(false);
        m_txtRecordResult->setText(QStringLiteral("Stop erfolgreich!"));
    }
}

void CLoggerDemoDlg::OnTrigger()
{
    // Repeats in code what the disabled button shows, so a direct call outside a recording does
    // nothing.
    if (m_nRecording != 1)
        return;
    m_txtRecordResult->setText(VKT_RecordTrigger() == 0 ? QStringLiteral("Setze Trigger")
                                                         : QStringLiteral("Fehler Trigger"));
}

// The button is disabled for the length of the query and enabled again on both paths. After an
// error the status label keeps its earlier text.
void CLoggerDemoDlg::OnStatus()
{
    m_btnStatus->setEnabled(false);
    unsigned char status = 0;
    unsigned short triggerCount = 0;
    unsigned short recordNr = 0;
    if (VKT_RecordGetStatus(&status, &triggerCount, &recordNr) != 0) {
        DemoShell::Current().MessageBox(this, QStringLiteral("Fehler in VKT_RecordGetStatus()"),
                                        QStringLiteral("Abbruch"), MB_OK | MB_ICONERROR);
    } else {
        char text[100];
        // With 8-bit and 16-bit values the longest text is 39 characters, well inside the buffer.
        // The braces widen the values to the unsigned type that %u expects.
        std::snprintf(text, sizeof text, "Status=%u\nTigger=%u\nRecordNr=%u\n", unsigned{status},
                      unsigned{triggerCount}, unsigned{recordNr});
        m_txtStatus->setText(QString::fromLatin1(text));
    }
    m_btnStatus->setEnabled(true);
}

void CLoggerDemoDlg::InitRecordList()
{
    m_listRecords->setColumnCount(static_cast<int>(std::size(kColumns)));
    auto* header = new QTreeWidgetItem();
    for (int column = 0; column < static_cast<int>(std::size(kColumns)); ++column) {
        header->setText(column, QString::fromUtf8(kColumns[column].heading));
        header->setTextAlignment(column, kColumns[column].alignment | Qt::AlignVCenter);
    }
    // The list takes ownership of the header item.
    m_listRecords->setHeaderItem(header);
    for (int column = 0; column < static_cast<int>(std::size(kColumns)); ++column)
        m_listRecords->setColumnWidth(column, kColumns[column].width);
}

// Expects a block of count whole rows and a count of at least 0. Rows are added without clearing
// the list, which OnGetDir has done before. The texts are copied into the items, so the list does
// not depend on the block afterwards.
void CLoggerDemoDlg::FillRecordList(const void* rows, int count)
{
    const char* block = static_cast<const char*>(rows);
    // Widening before the multiplication keeps the product out of int range limits.
    const char* blockEnd = block + static_cast<std::size_t>(count) * kRowSize;
    for (int i = 0; i < count; ++i) {
        const char* row = block + static_cast<std::size_t>(i) * kRowSize;
        auto* item = new QTreeWidgetItem();
        // Numbering starts at 1, like the range of the index spinner.
        item->setText(0, QString::number(i + 1));
        item->setText(1, RowText(row, kNameOffset, blockEnd));
        item->setText(2, RowText(row, kSizeOffset, blockEnd));
        item->setText(3, RowText(row, kDateOffset, blockEnd));
        item->setText(4, RowText(row, kTimeOffset, blockEnd));
        for (int column = 0; column < static_cast<int>(std::size(kColumns)); ++column)
            item->setTextAlignment(column, kColumns[column].alignment | Qt::AlignVCenter);
        // From here the list owns the item.
        m_listRecords->insertTopLevelItem(i, item);
    }
}

// Resetting the pointer makes repeated calls harmless, as when OnClose is followed by the
// destructor.
void CLoggerDemoDlg::FreeRows()
{
    std::free(m_pRows);
    m_pRows = nullptr;
}

// Treats a count of 0 as an error, unlike OnGetDir, and leaves the spinner's range alone in that
// case.
void CLoggerDemoDlg::OnGetInfo()
{
    QLabel* text = StaticText(IDC_FILECOUNT);
    if (!text)
        return;
    int count = 0;
    if (VKT_GetNumberOfRecords(&count) != 0 || count == 0) {
        text->setText(QStringLiteral("Fehler!"));
        return;
    }
    char line[64];
    std::snprintf(line, sizeof line, "VKT-Dateien: %d", count);
    text->setText(QString::fromLatin1(line));
    // Counts from 1 to 32767 pass through the cast to short unchanged.
    m_spinIndex->SetRange(1, static_cast<short>(count & 0xFFFF));
    m_spinIndex->SetPos(1);
}

// Clears the list and drops the old block before asking the library, so a failure leaves an empty
// list instead of outdated rows. The new block is kept in m_pRows until the next call or the end
// of the dialog.
void CLoggerDemoDlg::OnGetDir()
{
    if (m_listRecords)
        m_listRecords->clear();
    FreeRows();
    QLabel* text = StaticText(IDC_DIR_STATUS);
    if (!text)
        return;
    text->setText(QString());

    int count = 0;
    if (VKT_GetNumberOfRecords(&count) != 0) {
        text->setText(QStringLiteral("Fehler in YLD_API_GetNumberOfRecords!"));
        return;
    }
    // The count is taken as unsigned: a negative one asks for more than
    // there is to allocate, so no block and no list.
    if (count < 0)
        return;
    const std::size_t bytes = static_cast<std::size_t>(count) * kRowSize;
    // malloc may return null for 0 bytes, which would look like a lack of memory; asking for 1
    // byte keeps the two cases apart.
    m_pRows = std::malloc(bytes == 0 ? 1 : bytes);
    if (!m_pRows)
        return;

    m_spinIndex->SetRange(1, static_cast<short>(count & 0xFFFF));
    m_spinIndex->SetPos(1);

    // On failure the block stays allocated but unread, and a later FreeRows releases it.
    if (VKT_GetFileInfo(m_pRows, static_cast<unsigned>(count)) != 0) {
        text->setText(QStringLiteral("Fehler in YLD_API_GetFileInfo!"));
        return;
    }
    FillRecordList(m_pRows, count);
}

int CLoggerDemoDlg::ReadIndex() const
{
    // Leading decimal digits of the edit's text; 0 when there are none.
    const QByteArray text = m_editIndex->text().toLatin1();
    // The byte array ends in a zero byte, which stops each of the scans below.
    const char* p = text.constData();
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    // Testing the value before each step bounds it to 2147483647 * 10 + 9, which fits long long.
    // For 99999999999 the loop stops after ten digits and the result becomes 2147483647; for
    // -12abc it is -12.
    while (*p >= '0' && *p <= '9' && value <= 0x7FFFFFFF)
        value = value * 10 + (*p++ - '0');
    if (value > 0x7FFFFFFF)
        value = 0x7FFFFFFF;
    return static_cast<int>(negative ? -value : value);
}

// The member doubles as a flag for a running timer. Setting it to 0 lets the next download start a
// new one.
void CLoggerDemoDlg::StopDownloadTimer()
{
    if (m_nDownloadTimer != 0)
        KillTimer(kDownloadTimerId);
    m_nDownloadTimer = 0;
}

void CLoggerDemoDlg::StopDeleteTimer()
{
    if (m_nDeleteTimer != 0)
        KillTimer(kDeleteTimerId);
    m_nDeleteTimer = 0;
}

void CLoggerDemoDlg::OnDeleteAll()
{
    // A result of 1 means the deletion did not start. Otherwise OnTimer finds out when it has
    // finished.
    if (VKT_DeleteAllFiles() == 1) {
        DemoShell::Current().MessageBox(this, QStringLiteral("Fehler in YLD_API_DeleteAllFiles()"),
                                        QStringLiteral("Abbruch"), MB_OK | MB_ICONERROR);
        return;
    }
    // A running timer is left alone. SetTimer returns 0 on failure, so the flag then stays clear
    // and a later click tries again.
    if (m_nDeleteTimer == 0)
        m_nDeleteTimer = SetTimer(kDeleteTimerId, kTimerPeriodMs);
}

// Asks for the target file, starts the polling and then the download. Cancelling or an unusable
// path returns before the timer or the library is touched.
void CLoggerDemoDlg::OnDownloadStart()
{
    const SaveFileRequest request{QStringLiteral("qz3"), QStringLiteral("Muster"),
                                  QStringLiteral("QZ3-Datei (*.qz3)|*.qz3|"),
                                  OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_ENABLESIZING};
    QString chosen;
    if (!DemoShell::Current().GetSaveFileName(this, request, chosen))
        return;
    // A path that does not fit the buffer would name another file once cut.
    const QByteArray encoded = QFile::encodeName(chosen);
    if (encoded.isEmpty() || static_cast<std::size_t>(encoded.size()) >= kPathBufferSize)
        return;
    // The zero fill supplies the end of the string, since the copy below brings none.
    char path[kPathBufferSize] = {};
    std::memcpy(path, encoded.constData(), static_cast<std::size_t>(encoded.size()));

    const int index = ReadIndex();
    if (m_nDownloadTimer == 0)
        m_nDownloadTimer = SetTimer(kDownloadTimerId, kTimerPeriodMs);

    const int result = VKT_DownloadStart(index, path);
    // Results 1 and 3 end the polling at once. With other results it runs on until OnTimer sees
    // the end of the download.
    if (result == 1) {
        StopDownloadTimer();
    } else if (result == 3) {
        DemoShell::Current().MessageBox(this, QStringLiteral("Zu wenig Speicherplatz auf dem Ziellaufwerk!"),
                                        AfxGetAppName(), MB_OK);
        StopDownloadTimer();
    }
}

// Passes the library just the index, without asking for a file. It shares the timer and the
// progress display with OnDownloadStart.
void CLoggerDemoDlg::OnDownloadStart2()
{
    const int index = ReadIndex();
    if (m_nDownloadTimer == 0)
        m_nDownloadTimer = SetTimer(kDownloadTimerId, kTimerPeriodMs);
    if (VKT_DownloadStart2(index) == 1)
        StopDownloadTimer();
}

void CLoggerDemoDlg::OnTimer(unsigned nIDEvent)
{
    if (nIDEvent == kDownloadTimerId) {
        const int progress = VKT_DownloadGetProgress();
        // Two negative values are signals: -1 for finished and -10 for a full disk. Both stop the
        // polling, while other values are shown as a percentage.
        if (progress == -1) {
            m_txtProgress->setText(QStringLiteral("Fertig"));
            StopDownloadTimer();
        } else {
            char text[64];
            std::snprintf(text, sizeof text, "%d %%", progress);
            m_txtProgress->setText(QString::fromLatin1(text));
            if (progress == -10) {
                m_txtProgress->setText(QStringLiteral("No space left on device!"));
                StopDownloadTimer();
            }
        }
    } else if (nIDEvent == kDeleteTimerId) {
        if (VKT_DeleteAllFiles_IsWorking() != 1) {
            // Stopped before the box opens, because a box that processes events would let the
            // timer fire again and open a second one.
            StopDeleteTimer();
            DemoShell::Current().MessageBox(this, QStringLiteral("Ready!"), AfxGetAppName(), MB_OK);
        }
    }
    TemplateDialog::OnTimer(nIDEvent);
}

void CLoggerDemoDlg::OnClose()
{
    // Covers the close request; the destructor covers the other ways out.
    FreeRows();
    TemplateDialog::OnClose();
}
