/*
 * Ties the About box to its template; Create later adds the controls.
 */
#include "AboutDlg.h"

#include "LoggerDemo_rc.h"

CAboutDlg::CAboutDlg(QWidget* parent) : TemplateDialog(AboutDialogTemplate(), parent) {}
