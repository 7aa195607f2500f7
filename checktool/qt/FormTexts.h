// The check tool's decisions (FormRules.h) in Qt's types, for the Qt window.
#ifndef VKT_CHECKTOOL_FORMTEXTS_H
#define VKT_CHECKTOOL_FORMTEXTS_H

#include "FormRules.h"

#include <QColor>
#include <QString>
#include <optional>

namespace checktool {

using rules::kCreationRetcodeMask;
using rules::kVersionMask;
using rules::kVersionRetcodeMask;
using rules::kPlugRetcodeMask;
using rules::kPlugMask;
using rules::kStatusRetcodeMask;
using rules::kStatusMask;
using rules::kTriggerRetcodeMask;
using rules::kStartStopMask;
using rules::StatusColour;

QString asterisks(int length);

// "OK" for 0, "ERROR" for every other code.
QString returnCodeText(int retCode);

// The plug field's text; empty when the mask written before the call stays.
std::optional<QString> plugText(int retCode, unsigned char plugged);

struct StatusDisplay {
    QString text;
    StatusColour colour = StatusColour::Window;
};

// The status field after a status query that returned retCode. Only a 0
// shows the values; any failure, whatever its code, shows the mask on the
// window colour (the library gives no codes other than 0 and 1).
StatusDisplay recordStatusDisplay(int retCode, unsigned char state, unsigned short triggerCount,
                                  unsigned short recordNr);

// The status field when the last plug check found no logger: no query made.
StatusDisplay unpluggedStatusDisplay();

QColor colourOf(StatusColour colour, const QColor& windowColour);

// One tick of the progress bar: the position it shows now. Advances count,
// which wraps to 1 (never 0) once it has passed max.
int progressTick(int& count, int max);

// Caption of the Start/Stop button for the toggle's state.
QString startStopCaption(unsigned char toggle);

// "Fehler VKT_GetDLLInfo()" and the like.
QString apiErrorText(const char* exportName);

} // namespace checktool

#endif
