// What the dialogs ask of the desktop: message boxes, the save-file dialog
// and modal runs. The program uses the real ones; tests install their own.
#pragma once

#include <QString>

class QMessageBox;
class QWidget;
class TemplateDialog;

// Message box types.
enum : unsigned {
    MB_OK = 0x0000,
    MB_ICONERROR = 0x0010,
    MB_ICONMASK = 0x00F0,
};

// Save-file dialog options.
enum : unsigned {
    OFN_OVERWRITEPROMPT = 0x0002,
    OFN_HIDEREADONLY = 0x0004,
    OFN_ENABLESIZING = 0x00800000,
};

struct SaveFileRequest {
    QString defaultExt;
    QString fileName;
    QString filter;   // "description|patterns|" pairs
    unsigned flags;
};

class DemoShell {
public:
    virtual ~DemoShell();

    // Returns the id of the button that closed the box (IDOK).
    virtual int MessageBox(QWidget* owner, const QString& text, const QString& caption, unsigned type);
    // True with the chosen full path, false when the user cancelled.
    virtual bool GetSaveFileName(QWidget* owner, const SaveFileRequest& request, QString& path);
    // Runs a created dialog modally and returns its result.
    virtual int RunModal(TemplateDialog& dialog);

    static DemoShell& Current();
    // Null restores the desktop's own shell.
    static void Install(DemoShell* shell);
};

// Widens a message box to at least the width of its caption.
void WidenToCaption(QMessageBox& box);

// The program file's name without extension.
QString AfxGetAppName();
