/*
 * Carries out the dialogs' desktop requests with Qt's own message box, file dialog and event loop.
 * Callers reach it through Current, which returns one process-wide shell. Install swaps that shell
 * for another object, whose overrides then receive the message boxes, save prompts and modal runs
 * asked for through Current.
 */
#include "DemoShell.h"

#include "DialogTemplate.h"
#include "resource.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

namespace {

DemoShell g_desktopShell;
// Not owned: an installed shell must stay alive until Install replaces it.
DemoShell* g_currentShell = &g_desktopShell;

// "desc|patterns|desc|patterns|" into Qt's "desc (patterns)" entries.
QStringList NameFilters(const QString& filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList result;
    // Takes the parts in pairs, so the empty part after the final bar is left over:
    // "Logs|*.a;*.b|" gives "Logs (*.a *.b)". A description that already holds a bracket is used
    // unchanged.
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

void WidenToCaption(QMessageBox& box)
{
    // A box sizes itself to its text; a short text under a long caption
    // would cut the caption ("L..."). The title bar's font is the
    // application's title font where the style has one.
    const QFontMetrics metrics(QApplication::font("QMdiSubWindowTitleBar"));
    // Room for the window icon and the caption buttons beside the caption.
    const int width = metrics.horizontalAdvance(box.windowTitle()) + 4 * metrics.height() + 40;
    // The box takes its size from its layout, so a spacer of no height across all columns forces
    // the width: a 200 pixel caption at 15 pixels line height asks for 300.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

DemoShell::~DemoShell() = default;

int DemoShell::MessageBox(QWidget* owner, const QString& text, const QString& caption, unsigned type)
{
    const QMessageBox::Icon icon =
        (type & MB_ICONMASK) == MB_ICONERROR ? QMessageBox::Critical : QMessageBox::NoIcon;
    QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
    WidenToCaption(box);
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
    // Qt's option is the negative of the flag, hence the test for a clear bit.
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
    // Drops the last suffix alone: "Demo.v2.exe" gives "Demo.v2".
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}
