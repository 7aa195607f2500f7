// The program's resources for the Qt dialogs: the string table and icon
// 128 (the dialog templates are in DialogTables.h).
#pragma once

#include "DialogTemplate.h"

#include <QIcon>
#include <QPixmap>
#include <QString>

#include <map>

// The string table; empty text for an id it does not hold.
std::map<int, QString>& StringTable();
QString LoadResString(int id);

// An icon resource as an image of size x size pixels.
QPixmap LoadIconImage(int id, int size);
QIcon LoadIconResource(int id, int size);
