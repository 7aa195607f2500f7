// LoggerDemo: walks a developer through the exports of the logger library.
//
//   LoggerDemo                      runs the demo dialog
//   LoggerDemo --render DIR [ID..]  clicks the buttons ID.. of dialog 102, then
//                                   writes dialog 102 and the About box as PNG
//                                   files into DIR and ends
#include "AboutDlg.h"
#include "LoggerDemoApp.h"
#include "LoggerDemoDlg.h"

#include <QAbstractButton>
#include <QDir>
#include <QPixmap>
#include <QStyleFactory>

#include <cstdio>
#include <cstring>

namespace {

bool Render(TemplateDialog& dlg, const QString& file)
{
    dlg.Create();
    dlg.show();
    QApplication::processEvents();
    const bool saved = dlg.grab().save(file, "PNG");
    std::printf("%s: %dx%d, dialog base units %dx%d\n", qPrintable(file), dlg.width(), dlg.height(),
                dlg.BaseUnits().width(), dlg.BaseUnits().height());
    dlg.hide();
    return saved;
}

}  // namespace

int main(int argc, char** argv)
{
    CLoggerDemoApp app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == QLatin1String("--render")) {
        if (QStyle* classic = QStyleFactory::create(QStringLiteral("Windows")))
            app.setStyle(classic);
        const QDir dir(args[2]);
        CLoggerDemoDlg dlg;
        dlg.Create();
        for (qsizetype i = 3; i < args.size(); ++i)
            if (auto* button = qobject_cast<QAbstractButton*>(dlg.GetDlgItem(args[i].toInt())))
                button->click();
        CAboutDlg about;
        const bool ok = Render(dlg, dir.filePath(QStringLiteral("LoggerDemo_dialog102.png"))) &&
                        Render(about, dir.filePath(QStringLiteral("LoggerDemo_about100.png")));
        return ok ? 0 : 1;
    }
    return app.InitInstance() ? app.exec() : 0;
}
