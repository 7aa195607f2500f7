// Dialog templates as data, the builder that turns them into widgets, and
// the dialog base class the program's dialogs derive from.
#pragma once

#include <QDialog>
#include <QFont>
#include <QRect>
#include <QSize>

#include <map>
#include <vector>

class QCloseEvent;
class QKeyEvent;
class QMenu;
class QPushButton;
class QTimerEvent;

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

// Horizontal and vertical base units of a font, as dialog templates use
// them: the average width of the 52 Latin letters, rounded, and the line height.
QSize DialogBaseUnits(const QFont& font);
// Dialog units to pixels: x * width / 4, y * height / 8, rounded.
QRect MapDialogRect(const QRect& units, const QSize& base);
QFont DialogFont(const DialogTemplate& tpl);

class TemplateDialog;

// Binds controls to members by id.
struct CDataExchange {
    TemplateDialog* dlg;
    bool saveAndValidate;
};

class TemplateDialog : public QDialog {
public:
    explicit TemplateDialog(const DialogTemplate& tpl, QWidget* parent = nullptr);
    ~TemplateDialog() override;

    // Builds the controls from the template and runs OnInitDialog; once only.
    bool Create();
    // Create, then run the dialog modally through the desktop shell.
    int DoModal();

    QWidget* GetDlgItem(int id) const;
    const DialogTemplate& Template() const { return m_template; }
    QSize BaseUnits() const { return m_baseUnits; }
    // The window's system menu, or where the platform offers none, the
    // dialog's context menu standing in for it. Null when the template has no
    // system menu.
    QMenu* GetSystemMenu() const { return m_sysMenu; }
    // Adds an entry to the system menu that sends `command` to OnSysCommand.
    void AppendSystemMenuCommand(unsigned command, const QString& text);

    // Window timers: SetTimer returns the id (a running timer of that id is
    // restarted), 0 on failure.
    unsigned SetTimer(unsigned id, unsigned milliseconds);
    bool KillTimer(unsigned id);
    bool IsTimerRunning(unsigned id) const;

    virtual void OnSysCommand(unsigned id, long lParam);
    virtual void OnOK();
    virtual void OnCancel();
    virtual void OnClose();
    virtual void OnTimer(unsigned id);

    void done(int result) override;

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual bool OnInitDialog();
    bool UpdateData(bool saveAndValidate);

    void keyPressEvent(QKeyEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    QPushButton* DefaultButton() const;

    const DialogTemplate& m_template;
    QSize m_baseUnits;
    std::map<int, QWidget*> m_controls;
    std::vector<QWidget*> m_tabStops;
    std::map<unsigned, int> m_timers;  // program's timer id -> Qt timer id
    QMenu* m_sysMenu = nullptr;
    bool m_created = false;
    bool m_focusFirstTabStop = false;
};

template <class T>
void DDX_Control(CDataExchange* pDX, int id, T*& member)
{
    if (!pDX->saveAndValidate && member == nullptr)
        member = dynamic_cast<T*>(pDX->dlg->GetDlgItem(id));
}
