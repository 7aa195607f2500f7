// The check tool's handlers and the unit's state, shared by the Qt window and
// the native Windows window. Each window is a FormFace: it shows texts in its
// controls (named as in FormRules.h), repaints them, runs its progress bar,
// timer and boxes; the handlers decide what goes where and when.
#ifndef VKT_CHECKTOOL_FORMHANDLERS_H
#define VKT_CHECKTOOL_FORMHANDLERS_H

#include "FormRules.h"

#include <string>

// The unit's state for the life of the program.
extern int RetCode;
extern char DLLVersionBuf[256];
extern char DLLTimeDateBuf[256];
extern unsigned char Plugged;
extern unsigned char StartStopToggle;
extern unsigned char isRunning;
extern unsigned short TriggerCount;
extern unsigned short wRecordNr;
extern int ProgressCount;
extern int ProgressMax;
extern std::string StatusText;

namespace checktool {

// The six library functions the form calls, as each window binds them (by
// name, on first use); a call throws when the library or the function is
// missing.
struct LibraryFunctions {
    int (*getDllInfo)(char* version, char* date);
    int (*isPlugged)(char* plugged);
    int (*recordGetStatus)(unsigned char* state, unsigned short* triggerCount, unsigned short* recordNr);
    int (*recordStart)();
    int (*recordStop)();
    int (*recordTrigger)();
};

class FormFace {
public:
    // The text of an edit field or a button's caption.
    virtual void setText(const char* control, const std::string& text) = 0;
    // Paints the control now, not when the message loop next runs.
    virtual void repaint(const char* control) = 0;
    virtual void setStatusColour(rules::StatusColour colour) = 0;
    virtual void setProgress(int position) = 0;
    // The progress bar at 0 of `max`, its step 0, painted.
    virtual void resetProgress(int max) = 0;
    virtual void startTimer() = 0;
    virtual void pause(int milliseconds) = 0;
    // The "API_DLL" box for a failed call of `exportName`.
    virtual void showApiError(const char* exportName) = 0;
    // Whether a box of the form is open (its message loop runs the timer).
    virtual bool boxOpen() const = 0;
    // A plug check found the logger.
    virtual void loggerPlugged() {}

protected:
    ~FormFace() = default;
};

// The creation sequence: version, pause, plug check, progress bar, timer on.
void FormCreate(FormFace& face, const LibraryFunctions& library);
void bbGetStatusClick(FormFace& face, const LibraryFunctions& library);
void bbConnectClick(FormFace& face, const LibraryFunctions& library);
void bbRecordStatusClick(FormFace& face, const LibraryFunctions& library);
void bbStartStopClick(FormFace& face, const LibraryFunctions& library);
void bbTriggerClick(FormFace& face, const LibraryFunctions& library);
void Timer1Timer(FormFace& face, const LibraryFunctions& library);

} // namespace checktool

#endif
