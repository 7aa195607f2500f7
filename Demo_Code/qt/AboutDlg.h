// The About box, dialog 100.
#pragma once

#include "DialogTemplate.h"

class CAboutDlg : public TemplateDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};
