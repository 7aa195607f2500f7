/*
 * Makes the form's texts and colours as Qt values from return codes and recorder values. The
 * functions hold no state of their own, so a caller may use them in any order; progressTick alone
 * changes something, the counter passed to it.
 */
#include "FormTexts.h"

namespace checktool {

QString asterisks(int length) { return QString(length, QLatin1Char('*')); }

QString returnCodeText(int retCode) { return retCode == 0 ? QStringLiteral("OK") : QStringLiteral("ERROR"); }

// An empty result tells the caller to leave the field as it is, which happens for any code other
// than 0, 1 and 2.
std::optional<QString> plugText(int retCode, unsigned char plugged)
{
    switch (retCode) {
    case 0:
        return plugged == 1 ? QStringLiteral("Datenlogger plugged") : QStringLiteral("Datenlogger unplugged");
    case 2:
        return QStringLiteral("No USB Device");
    case 1:
        return QStringLiteral("API_NO_SUCCESS");
    default:
        return std::nullopt;
    }
}

StatusDisplay recordStatusDisplay(int retCode, unsigned char state, unsigned short triggerCount,
                                  unsigned short recordNr)
{
    if (retCode != 0)
        return {asterisks(kStatusMask), StatusColour::Window};
    // Unsigned decimals throughout: the values are bytes and 16-bit counters.
    QString text = QString::asprintf("isRunning=%u;", static_cast<unsigned>(state));
    // Both parts end up in one line, such as "isRunning=0; TriggerCount=2; wRecordNr=5", shown on
    // green because the state is 0.
    text += QString::asprintf(" TriggerCount=%u; wRecordNr=%u", static_cast<unsigned>(triggerCount),
                              static_cast<unsigned>(recordNr));
    return {text, state != 0 ? StatusColour::Red : StatusColour::Green};
}

StatusDisplay unpluggedStatusDisplay() { return {asterisks(kStatusMask), StatusColour::Window}; }

QColor colourOf(StatusColour colour, const QColor& windowColour)
{
    switch (colour) {
    case StatusColour::Red:
        return QColor(0xFF, 0x00, 0x00);
    case StatusColour::Green:
        return QColor(0x00, 0x80, 0x00);
    case StatusColour::Window:
        break;
    }
    // The caller supplies this colour, since it depends on the desktop's palette.
    return windowColour;
}

int progressTick(int& count, int max)
{
    // The test is for greater than max, so the bar does reach max before it starts again at 1.
    if (count > max)
        count = 1;
    return count++;
}

QString startStopCaption(unsigned char toggle) { return toggle == 1 ? QStringLiteral("Stop") : QStringLiteral("Start"); }

QString apiErrorText(const char* exportName)
{
    return QStringLiteral("Fehler ") + QLatin1String(exportName) + QStringLiteral("()");
}

} // namespace checktool
