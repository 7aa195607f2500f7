#include "FormTexts.h"

namespace checktool {

namespace {
QString q(const std::string& text) { return QString::fromStdString(text); }
} // namespace

QString asterisks(int length) { return q(rules::asterisks(length)); }

QString returnCodeText(int retCode) { return q(rules::returnCodeText(retCode)); }

std::optional<QString> plugText(int retCode, unsigned char plugged)
{
    if (const auto text = rules::plugText(retCode, plugged))
        return q(*text);
    return std::nullopt;
}

StatusDisplay recordStatusDisplay(int retCode, unsigned char state, unsigned short triggerCount,
                                  unsigned short recordNr)
{
    const rules::StatusDisplay d = rules::recordStatusDisplay(retCode, state, triggerCount, recordNr);
    return {q(d.text), d.colour};
}

StatusDisplay unpluggedStatusDisplay()
{
    const rules::StatusDisplay d = rules::unpluggedStatusDisplay();
    return {q(d.text), d.colour};
}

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

int progressTick(int& count, int max) { return rules::progressTick(count, max); }

QString startStopCaption(unsigned char toggle) { return q(rules::startStopCaption(toggle)); }

QString apiErrorText(const char* exportName) { return q(rules::apiErrorText(exportName)); }

} // namespace checktool
