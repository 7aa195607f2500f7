#include "DemoShell.h"

#include "DialogTemplate.h"
#include "resource.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

namespace {

DemoShell g_desktopShell;
DemoShell* g_currentShell = &g_desktopShell;

// "desc|patterns|desc|patterns|" into Qt's "desc (patterns)" entries.
QStringList NameFilters(const QString& filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList result;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty())
            break;
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        if (parts[i].contains(QLatin1Char('(')))
            result << parts[i];
        else
            result << parts[i] + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }
    return result;
}

}  // namespace

DemoShell::~DemoShell() = default;

int DemoShell::MessageBox(QWidget* owner, const QString& text, const QString& caption, unsigned type)
{
    const QMessageBox::Icon icon =
        (type & MB_ICONMASK) == MB_ICONERROR ? QMessageBox::Critical : QMessageBox::NoIcon;
    QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
    box.exec();
    return IDOK;
}

bool DemoShell::GetSaveFileName(QWidget* owner, const SaveFileRequest& request, QString& path)
{
    QFileDialog dialog(owner);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(NameFilters(request.filter));
    dialog.setDefaultSuffix(request.defaultExt);
    dialog.selectFile(request.fileName);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, (request.flags & OFN_OVERWRITEPROMPT) == 0);
    dialog.setSizeGripEnabled((request.flags & OFN_ENABLESIZING) != 0);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    path = QFileInfo(dialog.selectedFiles().constFirst()).absoluteFilePath();
    return true;
}

int DemoShell::RunModal(TemplateDialog& dialog)
{
    return dialog.exec();
}

DemoShell& DemoShell::Current()
{
    return *g_currentShell;
}

void DemoShell::Install(DemoShell* shell)
{
    g_currentShell = shell ? shell : &g_desktopShell;
}

QString AfxGetAppName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}
