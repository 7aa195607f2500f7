// The program's resources: dialog templates 100 and 102, the string table
// and icon 128.
#pragma once

#include "DialogTemplate.h"

#include <QIcon>
#include <QPixmap>
#include <QString>

#include <map>

const DialogTemplate& LoggerDemoDialogTemplate();  // 102
const DialogTemplate& AboutDialogTemplate();       // 100

// The string table; empty text for an id it does not hold.
std::map<int, QString>& StringTable();
QString LoadResString(int id);

// An icon resource as an image of size x size pixels.
QPixmap LoadIconImage(int id, int size);
QIcon LoadIconResource(int id, int size);
