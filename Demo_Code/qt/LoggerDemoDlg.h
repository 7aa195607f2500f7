// The main window of LoggerDemo, dialog 102: one group per step a program
// takes with the logger library.
#pragma once

#include "DialogTemplate.h"
#include "LoggerDemoLogic.h"

#include <QIcon>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class UpDownCtrl;

// The handlers are those of LoggerDemoLogic; this class is their Qt face.
class CLoggerDemoDlg : public TemplateDialog, public LoggerDemoLogic {
public:
    explicit CLoggerDemoDlg(QWidget* parent = nullptr);
    // A template other than 102, for a dialog that lacks some of its controls.
    CLoggerDemoDlg(const DialogTemplate& tpl, QWidget* parent);
    ~CLoggerDemoDlg() override;

    QCheckBox* m_chkDebugApi;
    QIcon m_hIcon;
    QPushButton* m_btnStartStop;
    QPushButton* m_btnTrigger;
    QLabel* m_txtRecordResult;
    QLabel* m_txtStatus;
    QTreeWidget* m_listRecords;
    UpDownCtrl* m_spinIndex;
    QLineEdit* m_editIndex;
    QLabel* m_txtProgress;
    QPushButton* m_btnStatus;

    // Message map; the buttons' handlers are LoggerDemoLogic's.
    void OnSysCommand(unsigned nID, long lParam) override;
    void OnPaint();
    QIcon OnQueryDragIcon() const;
    void OnClose() override;
    void OnTimer(unsigned nIDEvent) override;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    bool OnInitDialog() override;
    void paintEvent(QPaintEvent* e) override;

    // The face of LoggerDemoLogic.
    bool HasItem(int id) const override;
    void SetItemText(int id, const std::string& text) override;
    std::string ItemText(int id) const override;
    void EnableItem(int id, bool enable) override;
    bool ItemHasFocus(int id) const override;
    void FocusItem(int id) override;
    bool IsItemChecked(int id) const override;
    unsigned StartTimer(unsigned id, unsigned milliseconds) override;
    void StopTimer(unsigned id) override;
    void ShowMessageBox(const std::string& text, const std::string& caption, unsigned type) override;
    bool AskSaveFileName(const SaveFileRequestData& request, std::string& path) override;
    bool HasList() const override;
    void ListClear() override;
    void ListAddColumn(int column, const ListColumn& layout) override;
    void ListInsertRow(int row, const std::string (&texts)[kListColumnCount]) override;
    void SpinSetRange(short lower, short upper) override;
    void SpinSetPos(short pos) override;
    std::string ApplicationName() const override;
};
