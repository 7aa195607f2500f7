// Dialog templates as data, the builder that turns them into widgets, and
// the dialog base class the program's dialogs derive from.
#pragma once

#include <QDialog>
#include <QFont>
#include <QRect>
#include <QSize>

#include "DialogTables.h"

#include <map>
#include <vector>

class QCloseEvent;
class QKeyEvent;
class QMenu;
class QPushButton;
class QTimerEvent;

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
