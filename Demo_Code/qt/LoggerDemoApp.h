// The application object of LoggerDemo.
#pragma once

#include <QApplication>

class QWidget;

// Loads Qt's German translation (Debian: qt6-translations-l10n) for Qt's own
// dialogs; false where it is not installed.
bool InstallGermanTranslation(QCoreApplication& app);

class CLoggerDemoApp : public QApplication {
public:
    CLoggerDemoApp(int& argc, char** argv);

    // Runs dialog 102 modally; false once it has ended, so that the program
    // ends without a message loop of its own.
    virtual bool InitInstance();

    QWidget* m_pMainWnd = nullptr;
};
