/*
 * Runs the shared LoggerDemoLogic handlers on a Qt dialog. The base class builds the widgets from
 * a template, DoDataExchange binds some of them to members, and OnInitDialog routes button clicks
 * to OnCommand. The logic then works back through the small overrides further down, which mostly
 * find their widget by resource id and do nothing, or give an empty or false result, when it is
 * absent. The list and spin overrides use the bound members directly, so those controls must exist
 * before they are called.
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

// The shared handlers pass the Windows API's values on to the shell.
static_assert(unsigned{demo::BoxOk} == unsigned{MB_OK} && unsigned{demo::BoxIconError} == unsigned{MB_ICONERROR} &&
              unsigned{demo::BoxIconMask} == unsigned{MB_ICONMASK});
// The save dialog's flags travel as a plain number in the request, so a differing value has to
// stop the build here.
static_assert(unsigned{demo::SaveOverwritePrompt} == unsigned{OFN_OVERWRITEPROMPT} &&
              unsigned{demo::SaveHideReadOnly} == unsigned{OFN_HIDEREADONLY} &&
              unsigned{demo::SaveEnableSizing} == unsigned{OFN_ENABLESIZING});

namespace {

// Gives the horizontal part only; callers combine it with AlignVCenter.
Qt::Alignment AlignmentOf(ColumnAlign align)
{
    switch (align) {
    case ColumnAlign::Right:
        return Qt::AlignRight;
    case ColumnAlign::Centre:
        return Qt::AlignHCenter;
    case ColumnAlign::Left:
        // Leaves the switch for the shared return, which also covers a value outside the
        // enumeration.
        break;
    }
    return Qt::AlignLeft;
}

}  // namespace

CLoggerDemoDlg::CLoggerDemoDlg(QWidget* parent) : CLoggerDemoDlg(LoggerDemoDialogTemplate(), parent) {}

// The base holds the template by reference, so tpl must outlive the dialog. The control pointers
// start as null because DDX_Control fills a member only while it is null.
CLoggerDemoDlg::CLoggerDemoDlg(const DialogTemplate& tpl, QWidget* parent)
    : TemplateDialog(tpl, parent),
      m_chkDebugApi(nullptr),
      m_hIcon(LoadIconResource(IDR_MAINFRAME, 16)),
      m_btnStartStop(nullptr),
      m_btnTrigger(nullptr),
      m_txtRecordResult(nullptr),
      m_txtStatus(nullptr),
      m_listRecords(nullptr),
      m_spinIndex(nullptr),
      m_editIndex(nullptr),
      m_txtProgress(nullptr),
      m_btnStatus(nullptr)
{
}

CLoggerDemoDlg::~CLoggerDemoDlg() = default;

// Binds only when saveAndValidate is false. A control that is missing or of another class leaves
// its member null, and a repeated call keeps the pointers already found.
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

// The base call comes first: the steps after it use bound members such as m_spinIndex, which is
// dereferenced without a test.
bool CLoggerDemoDlg::OnInitDialog()
{
    TemplateDialog::OnInitDialog();

    // Wires whatever widget turns out to be a button, check boxes included. The id is copied into
    // the lambda because the click comes long after the loop variable is gone.
    for (const DialogItem& item : Template().items) {
        if (auto* button = qobject_cast<QAbstractButton*>(GetDlgItem(item.id))) {
            const int id = item.id;
            connect(button, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
        }
    }

    if (GetSystemMenu()) {
        const QString strAboutMenu = LoadResString(IDS_ABOUTBOX);
        if (!strAboutMenu.isEmpty()) {
            // A separator sets the entry off from the system menu's own
            // entries; the context menu standing in for it has none.
            if (!GetSystemMenu()->isEmpty())
                GetSystemMenu()->addSeparator();
            AppendSystemMenuCommand(IDM_ABOUTBOX, strAboutMenu);
        }
    }

    setWindowIcon(m_hIcon);

    // Replaces the control's initial range of 0 to 100, so that no index other than 0 can be
    // stepped to yet.
    m_spinIndex->SetRange(0, 0);

    ShowDllVersion();
    InitRecordList();
    return true;
}

void CLoggerDemoDlg::OnSysCommand(unsigned nID, long lParam)
{
    // The low four bits are masked off as they belong to the system: 0x0013 still counts as
    // 0x0010, while SC_CLOSE, 0xF060, goes to the base class.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this);
        dlgAbout.DoModal();
    } else {
        TemplateDialog::OnSysCommand(nID, lParam);
    }
}

void CLoggerDemoDlg::paintEvent(QPaintEvent* e)
{
    // OnPaint's painter is a local and has ended by the time the base class paints; two painters
    // must not be active on one widget.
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
    // The added 1 rounds an odd remainder up: a width of 161 with a 32 pixel icon gives 130 / 2 =
    // 65.
    const int x = (width() - cxIcon + 1) / 2;
    const int y = (height() - cxIcon + 1) / 2;
    painter.drawPixmap(x, y, m_hIcon.pixmap(cxIcon, cxIcon));
}

QIcon CLoggerDemoDlg::OnQueryDragIcon() const
{
    return m_hIcon;
}

void CLoggerDemoDlg::OnTimer(unsigned nIDEvent)
{
    // Both bases have a handler of this name. The qualified calls run each of them once and bypass
    // virtual dispatch, which would lead back here.
    LoggerDemoLogic::OnTimer(nIDEvent);
    TemplateDialog::OnTimer(nIDEvent);
}

void CLoggerDemoDlg::OnClose()
{
    // The logic goes first, before the base class deals with the closing itself.
    LoggerDemoLogic::OnClose();
    TemplateDialog::OnClose();
}

bool CLoggerDemoDlg::HasItem(int id) const
{
    return GetDlgItem(id) != nullptr;
}

void CLoggerDemoDlg::SetItemText(int id, const std::string& text)
{
    QWidget* item = GetDlgItem(id);
    const QString qtext = QString::fromStdString(text);
    if (auto* label = qobject_cast<QLabel*>(item))
        label->setText(qtext);
    else if (auto* button = qobject_cast<QAbstractButton*>(item))
        button->setText(qtext);
    else if (auto* edit = qobject_cast<QLineEdit*>(item))
        edit->setText(qtext);
}

// Returns UTF-8. An absent id and an empty control both give an empty string, so HasItem is needed
// to tell them apart.
std::string CLoggerDemoDlg::ItemText(int id) const
{
    QWidget* item = GetDlgItem(id);
    if (auto* edit = qobject_cast<QLineEdit*>(item))
        return edit->text().toStdString();
    if (auto* label = qobject_cast<QLabel*>(item))
        return label->text().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(item))
        return button->text().toStdString();
    return std::string();
}

void CLoggerDemoDlg::EnableItem(int id, bool enable)
{
    if (QWidget* item = GetDlgItem(id)) {
        item->setEnabled(enable);
        // Repaints at once instead of queueing an update, so the new state shows even if the
        // calling handler keeps the event loop waiting.
        if (item->isVisible())
            item->repaint();
    }
}

bool CLoggerDemoDlg::ItemHasFocus(int id) const
{
    // The dialog's focus widget, which it keeps while another window is active.
    QWidget* item = GetDlgItem(id);
    return item && focusWidget() == item;
}

void CLoggerDemoDlg::FocusItem(int id)
{
    if (QWidget* item = GetDlgItem(id))
        item->setFocus(Qt::OtherFocusReason);
}

bool CLoggerDemoDlg::IsItemChecked(int id) const
{
    auto* box = qobject_cast<QAbstractButton*>(GetDlgItem(id));
    // An absent item or one that is not a button counts as unchecked.
    return box && box->isChecked();
}

unsigned CLoggerDemoDlg::StartTimer(unsigned id, unsigned milliseconds)
{
    return SetTimer(id, milliseconds);
}

void CLoggerDemoDlg::StopTimer(unsigned id)
{
    KillTimer(id);
}

void CLoggerDemoDlg::ShowMessageBox(const std::string& text, const std::string& caption, unsigned type)
{
    DemoShell::Current().MessageBox(this, QString::fromStdString(text), QString::fromStdString(caption), type);
}

// Returns false and leaves path untouched when the shell delivers no name.
bool CLoggerDemoDlg::AskSaveFileName(const SaveFileRequestData& request, std::string& path)
{
    const SaveFileRequest qrequest{QString::fromUtf8(request.defaultExt), QString::fromUtf8(request.fileName),
                                   QString::fromUtf8(request.filter), request.flags};
    QString chosen;
    if (!DemoShell::Current().GetSaveFileName(this, qrequest, chosen))
        return false;
    // The path leaves in the encoding Qt uses for file names, ready for narrow file functions,
    // whereas the item texts use UTF-8.
    path = QFile::encodeName(chosen).toStdString();
    return true;
}

bool CLoggerDemoDlg::HasList() const
{
    return m_listRecords != nullptr;
}

void CLoggerDemoDlg::ListClear()
{
    // Removes the rows; the columns and their headings stay.
    m_listRecords->clear();
}

void CLoggerDemoDlg::ListAddColumn(int column, const ListColumn& layout)
{
    // Grows the tree only when needed: column 3 makes the count 4, and a later call for column 1
    // leaves it at 4.
    if (m_listRecords->columnCount() <= column)
        m_listRecords->setColumnCount(column + 1);
    QTreeWidgetItem* header = m_listRecords->headerItem();
    header->setText(column, QString::fromUtf8(layout.heading));
    header->setTextAlignment(column, AlignmentOf(layout.align) | Qt::AlignVCenter);
    m_listRecords->setColumnWidth(column, layout.width);
}

void CLoggerDemoDlg::ListInsertRow(int row, const std::string (&texts)[kListColumnCount])
{
    // Created without a parent; the tree takes ownership on insertion. The row must lie between 0
    // and the present number of rows for that to happen.
    auto* item = new QTreeWidgetItem();
    for (int column = 0; column < kListColumnCount; ++column) {
        item->setText(column, QString::fromStdString(texts[column]));
        // Set for each cell, since the header's alignment does not carry over to the rows.
        item->setTextAlignment(column, AlignmentOf(kListColumns[column].align) | Qt::AlignVCenter);
    }
    m_listRecords->insertTopLevelItem(row, item);
}

void CLoggerDemoDlg::SpinSetRange(short lower, short upper)
{
    m_spinIndex->SetRange(lower, upper);
}

// The position is held within the current range, so a new range has to be set before a position
// that needs it.
void CLoggerDemoDlg::SpinSetPos(short pos)
{
    m_spinIndex->SetPos(pos);
}

std::string CLoggerDemoDlg::ApplicationName() const
{
    return AfxGetAppName().toStdString();
}
