#include "LoggerDemoApp.h"

#include "LoggerDemoDlg.h"

#include <QStyleFactory>

CLoggerDemoApp::CLoggerDemoApp(int& argc, char** argv) : QApplication(argc, argv) {}

bool CLoggerDemoApp::InitInstance()
{
    // The dialog keeps the plain look of a dialog template where the
    // platform offers it.
    if (QStyle* classic = QStyleFactory::create(QStringLiteral("Windows")))
        setStyle(classic);

    CLoggerDemoDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    return false;
}
