/*
 * Converts results of the shared rules into Qt values: red and green come from fixed constants,
 * Window hands back the caller's colour, texts become QString.
 */
#include "FormTexts.h"

namespace checktool {

QColor colourOf(StatusColour colour, const QColor& windowColour)
{
    switch (colour) {
    case StatusColour::Red:
        return QColor::fromRgb(rules::kRed);
    case StatusColour::Green:
        return QColor::fromRgb(rules::kGreen);
    case StatusColour::Window:
        break;
    }
    return windowColour;
}

QString apiErrorText(const char* exportName) { return QString::fromStdString(rules::apiErrorText(exportName)); }

} // namespace checktool
