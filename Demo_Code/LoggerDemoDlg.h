// The main window of LoggerDemo, dialog 102: one group per step a program
// takes with the logger library.
#pragma once

#include "DialogTemplate.h"

#include <QIcon>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class UpDownCtrl;

// Window timers of the download and the delete-all polling.
constexpr unsigned kDownloadTimerId = 0x8001;
constexpr unsigned kDeleteTimerId = 0x8002;
constexpr unsigned kTimerPeriodMs = 1000;

class CLoggerDemoDlg : public TemplateDialog {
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
    int m_nRecording;
    QLabel* m_txtStatus;
    QTreeWidget* m_listRecords;
    UpDownCtrl* m_spinIndex;
    QLineEdit* m_editIndex;
    void* m_pRows;
    unsigned m_nDownloadTimer;
    unsigned m_nDeleteTimer;
    QLabel* m_txtProgress;
    QPushButton* m_btnStatus;

    // Message map.
    void OnSysCommand(unsigned nID, long lParam) override;
    void OnPaint();
    QIcon OnQueryDragIcon() const;
    void OnReadPlugState();
    void OnTrigger();
    void OnStartStop();
    void OnGetInfo();
    void OnGetDir();
    void OnClose() override;
    void OnDownloadStart();
    void OnTimer(unsigned nIDEvent) override;
    void OnDeleteAll();
    void OnDownloadStart2();
    void OnStatus();
    void OnDebugApi();

    void ShowDllVersion();
    void InitRecordList();
    void FillRecordList(const void* rows, int count);

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    bool OnInitDialog() override;
    void paintEvent(QPaintEvent* e) override;

private:
    QLabel* StaticText(int id) const;
    int ReadIndex() const;
    void StopDownloadTimer();
    void StopDeleteTimer();
    void FreeRows();
};
