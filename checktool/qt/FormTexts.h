// The check tool's decisions (FormRules.h) in Qt's types, for the Qt window.
#ifndef VKT_CHECKTOOL_FORMTEXTS_H
#define VKT_CHECKTOOL_FORMTEXTS_H

#include "FormRules.h"

#include <QColor>
#include <QString>

namespace checktool {

using rules::StatusColour;

QColor colourOf(StatusColour colour, const QColor& windowColour);

// "Fehler VKT_GetDLLInfo()" and the like.
QString apiErrorText(const char* exportName);

} // namespace checktool

#endif
