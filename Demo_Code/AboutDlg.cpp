#include "AboutDlg.h"

#include "LoggerDemo_rc.h"
#include "resource.h"

#include <QPushButton>

CAboutDlg::CAboutDlg(QWidget* parent) : TemplateDialog(AboutDialogTemplate(), parent) {}

// The OK button closes the box through the template's default button and
// Enter; its click ends the dialog as OK.
