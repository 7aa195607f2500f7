#include "LoggerDemoApp.h"

#include "LoggerDemoDlg.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QStyleFactory>
#include <QTranslator>

CLoggerDemoApp::CLoggerDemoApp(int& argc, char** argv) : QApplication(argc, argv)
{
    InstallGermanTranslation(*this);
}

bool InstallGermanTranslation(QCoreApplication& app)
{
    // The dialog is German; Qt's own dialogs and questions (the save dialog,
    // its overwrite question, the boxes' buttons) follow it.
    auto* translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    return QCoreApplication::installTranslator(translator);
}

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
