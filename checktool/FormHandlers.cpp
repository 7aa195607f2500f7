/*
 * Carries out the form's actions by calling the library through a table of function pointers and
 * showing the outcome through a FormFace. The file's globals hold the state between calls: a plug
 * check writes Plugged, and the next status query reads it to decide whether to ask the library at
 * all. FormCreate runs the version query and a first plug check before it starts the timer; from
 * then on Timer1Timer repeats the status query and the plug check. Fields are repainted around the
 * library calls, because the message loop cannot paint while a handler runs.
 */
#include "FormHandlers.h"

#include <cstring>

int RetCode = 0;
char DLLVersionBuf[256];
char DLLTimeDateBuf[256];
unsigned char Plugged = 0;
unsigned char StartStopToggle = 0;
unsigned char isRunning = 0;
unsigned short TriggerCount = 0;
unsigned short wRecordNr = 0;
int ProgressCount = 0;
int ProgressMax = checktool::rules::kProgressMax;
std::string StatusText;

namespace checktool {

using namespace rules;

namespace {

// The buffers are the library's to fill; a text that fills the whole buffer
// without a terminating zero is cut at its end.
std::string BufferText(const char* buffer, std::size_t size)
{
    // The search stops at size, so a buffer without a zero is never read past its end.
    const void* end = std::memchr(buffer, 0, size);
    return std::string(buffer, end ? static_cast<const char*>(end) - buffer : static_cast<std::ptrdiff_t>(size));
}

} // namespace

void FormCreate(FormFace& face, const LibraryFunctions& library)
{
    // These masks are painted at once, so the fields look busy during the version query and the
    // pause that follow.
    for (const char* name : {"edRetcode1", "edRetcode2", "edRetcode3"}) {
        face.setText(name, asterisks(kCreationRetcodeMask));
        face.repaint(name);
    }
    bbGetStatusClick(face, library);
    face.pause(kCreationPauseMs);
    bbConnectClick(face, library);
    // The bar is reset before the timer starts, so the first tick already finds the range that
    // progressTick counts through.
    face.resetProgress(ProgressMax);
    face.startTimer();
}

void bbGetStatusClick(FormFace& face, const LibraryFunctions& library)
{
    try {
        // Clearing both buffers first means that a library which writes nothing yields empty
        // texts, not those of an earlier call.
        std::memset(DLLVersionBuf, 0, sizeof DLLVersionBuf);
        std::memset(DLLTimeDateBuf, 0, sizeof DLLTimeDateBuf);
        face.setText("edDLLVersion", asterisks(kVersionMask));
        face.setText("edDLLTimeDate", asterisks(kVersionMask));
        face.setText("edRetcode1", asterisks(kVersionRetcodeMask));
        face.repaint("edDLLVersion");
        face.repaint("edDLLTimeDate");
        face.repaint("edRetcode1");
        RetCode = library.getDllInfo(DLLVersionBuf, DLLTimeDateBuf);
        face.setText("edRetcode1", returnCodeText(RetCode));
        StatusText = BufferText(DLLVersionBuf, sizeof DLLVersionBuf);
        face.setText("edDLLVersion", StatusText);
        StatusText = BufferText(DLLTimeDateBuf, sizeof DLLTimeDateBuf);
        face.setText("edDLLTimeDate", StatusText);
        face.repaint("edRetcode1");
        face.repaint("edDLLVersion");
        face.repaint("edDLLTimeDate");
    } catch (...) {
        // The name shown is the library's export, not the handler; a throw skips the remaining
        // updates, so masks already written stay in the fields.
        face.showApiError("VKT_GetDLLInfo");
    }
}

void bbConnectClick(FormFace& face, const LibraryFunctions& library)
{
    try {
        face.setText("edRetcode2", asterisks(kPlugRetcodeMask));
        face.setText("edPlug", asterisks(kPlugMask));
        face.repaint("edRetcode2");
        face.repaint("edPlug");
        // The library writes a single byte through this pointer's target; Plugged keeps its value
        // for the next status query.
        RetCode = library.isPlugged(reinterpret_cast<char*>(&Plugged));
        face.setText("edRetcode2", returnCodeText(RetCode));
        if (const auto text = plugText(RetCode, Plugged))
            face.setText("edPlug", *text);
        face.repaint("edRetcode2");
        face.repaint("edPlug");
        if (Plugged == 1)
            face.loggerPlugged();
    } catch (...) {
        face.showApiError("VKT_IsDatenloggerPluged");
    }
}

void bbRecordStatusClick(FormFace& face, const LibraryFunctions& library)
{
    try {
        StatusDisplay display;
        // This is the result of the last plug check, not a fresh one. Without a logger no query is
        // made, and RetCode keeps its earlier value.
        if (Plugged == 1) {
            RetCode = library.recordGetStatus(&isRunning, &TriggerCount, &wRecordNr);
            face.setText("edRetcode3", returnCodeText(RetCode));
            display = recordStatusDisplay(RetCode, isRunning, TriggerCount, wRecordNr);
        } else {
            face.setText("edRetcode3", asterisks(kStatusRetcodeMask));
            display = unpluggedStatusDisplay();
        }
        face.setStatusColour(display.colour);
        StatusText = display.text;
        face.setText("edRecordStatus", StatusText);
        face.repaint("edRetcode3");
        face.repaint("edRecordStatus");
    } catch (...) {
        face.showApiError("VKT_RecordGetStatus");
    }
}

// The toggle is 0 when the next press starts a recording and 1 when it stops one. There is no
// catch here: a throw from the library reaches the caller with the toggle unchanged.
void bbStartStopClick(FormFace& face, const LibraryFunctions& library)
{
    if (StartStopToggle == 0) {
        face.setText("edStartStop", "Start pressed");
        face.repaint("edStartStop");
        RetCode = library.recordStart();
    } else {
        face.setText("edStartStop", "Stop pressed");
        face.repaint("edStartStop");
        RetCode = library.recordStop();
    }
    // The bare number is painted first, then replaced below by OK or ERROR.
    face.setText("edRetcode5", std::to_string(RetCode));
    face.repaint("edRetcode5");
    if (RetCode == 0) {
        // The toggle moves only on success, so after a failed start the button still says Start
        // and the next press tries again.
        StartStopToggle = StartStopToggle == 0 ? 1 : 0;
        face.setText("bbStartStop", startStopCaption(StartStopToggle));
    }
    if (RetCode == 0) {
        face.setText("edRetcode5", "OK");
    } else {
        face.setText("edRetcode5", "ERROR");
        face.setText("edStartStop", asterisks(kStartStopMask));
    }
    face.repaint("edStartStop");
    face.repaint("edRetcode5");
}

// A throw from the library goes to the caller, as in bbStartStopClick.
void bbTriggerClick(FormFace& face, const LibraryFunctions& library)
{
    face.setText("edRetcode4", asterisks(kTriggerRetcodeMask));
    face.repaint("edRetcode4");
    RetCode = library.recordTrigger();
    face.setText("edRetcode4", returnCodeText(RetCode));
    face.repaint("edRetcode4");
}

void Timer1Timer(FormFace& face, const LibraryFunctions& library)
{
    // A box opened by an earlier tick runs its own message loop, in which the
    // timer keeps firing; those ticks would open box upon box.
    if (face.boxOpen())
        return;
    face.setProgress(progressTick(ProgressCount, ProgressMax));
    // The status query comes first and so relies on the plug check of the previous tick; a logger
    // found in this tick is queried in the next one.
    bbRecordStatusClick(face, library);
    bbConnectClick(face, library);
}

} // namespace checktool
