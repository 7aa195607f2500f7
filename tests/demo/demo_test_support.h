// A desktop shell for the demo's tests: message boxes and the save-file
// dialog answer at once and are recorded; modal dialogs run a test's function.
#pragma once

#include "DemoShell.h"
#include "DialogTemplate.h"

#include <QString>

#include <functional>
#include <vector>

// Lets a test set the answers before the dialog asks and read afterwards what was asked.
// ScriptedShell is the installed DemoShell from its construction to its destruction, and its
// records pile up in public vectors that it does not clear itself.
struct ShownBox {
    QString text;
    QString caption;
    unsigned type;
};

class ScriptedShell : public DemoShell {
public:
    ScriptedShell() { DemoShell::Install(this); }
    ~ScriptedShell() override { DemoShell::Install(nullptr); }

    int MessageBox(QWidget*, const QString& text, const QString& caption, unsigned type) override
    {
        boxes.push_back({text, caption, type});
        // The box is already recorded here, so the callback can inspect it in boxes.
        if (whileBoxOpen)
            whileBoxOpen();
        return 1;
    }
    bool GetSaveFileName(QWidget*, const SaveFileRequest& request, QString& path) override
    {
        saveRequests.push_back(request);
        // A refusal is recorded too, but leaves the caller's path unchanged.
        if (!saveAccepted)
            return false;
        path = savePath;
        return true;
    }
    int RunModal(TemplateDialog& dialog) override
    {
        modalTemplates.push_back(dialog.Template().id);
        return runModal ? runModal(dialog) : 2;
    }

    std::vector<ShownBox> boxes;
    std::function<void()> whileBoxOpen;
    std::vector<SaveFileRequest> saveRequests;
    bool saveAccepted = true;
    QString savePath;
    std::vector<int> modalTemplates;
    std::function<int(TemplateDialog&)> runModal;
};
