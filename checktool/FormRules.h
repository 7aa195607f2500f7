// The check tool's decisions about what its fields show, and its form as a
// component list, shared by the Qt window and the native Windows window and
// checked without a display. Texts are ASCII.
#ifndef VKT_CHECKTOOL_FORMRULES_H
#define VKT_CHECKTOOL_FORMRULES_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace checktool::rules {

// Mask lengths: a field that a library call is about to fill shows a row of
// asterisks while the call runs.
inline constexpr int kCreationRetcodeMask = 4;
inline constexpr int kVersionMask = 16;
inline constexpr int kVersionRetcodeMask = 4;
inline constexpr int kPlugRetcodeMask = 6;
inline constexpr int kPlugMask = 16;
inline constexpr int kStatusRetcodeMask = 5;
inline constexpr int kStatusMask = 28;
inline constexpr int kTriggerRetcodeMask = 5;
inline constexpr int kStartStopMask = 14;

// The poll and the progress bar.
inline constexpr int kTimerIntervalMs = 100;
inline constexpr int kProgressMax = 30;
inline constexpr int kCreationPauseMs = 300;

std::string asterisks(int length);

// "OK" for 0, "ERROR" for every other code.
std::string returnCodeText(int retCode);

// The plug field's text; empty when the mask written before the call stays.
std::optional<std::string> plugText(int retCode, unsigned char plugged);

enum class StatusColour { Window, Red, Green };

struct StatusDisplay {
    std::string text;
    StatusColour colour = StatusColour::Window;
};

// The status field after a status query that returned retCode. Only a 0
// shows the values; any failure, whatever its code, shows the mask on the
// window colour (the library gives no codes other than 0 and 1).
StatusDisplay recordStatusDisplay(int retCode, unsigned char state, unsigned short triggerCount,
                                  unsigned short recordNr);

// The status field when the last plug check found no logger: no query made.
StatusDisplay unpluggedStatusDisplay();

// Red and green as 0xRRGGBB; the window colour is the platform's.
inline constexpr unsigned kRed = 0xFF0000;
inline constexpr unsigned kGreen = 0x008000;

// One tick of the progress bar: the position it shows now. Advances count,
// which wraps to 1 (never 0) once it has passed max.
int progressTick(int& count, int max);

// Caption of the Start/Stop button for the toggle's state.
std::string startStopCaption(unsigned char toggle);

// "Fehler VKT_GetDLLInfo()" and the like.
std::string apiErrorText(const char* exportName);

// The form as a component list: groups stack from the top at full width in
// this order; a control's rectangle is in pixels relative to its group.
enum class Kind { GroupBox, Label, Edit, ProgressBar, Button };

struct Component {
    const char* name;
    Kind kind;
    const char* text;   // caption or initial text
    int left, top;
    int width, height;  // 0: the label's own size; a group box's width is the form's
    bool readOnly = false;
    int fontHeight = 0; // 0: the form's font; else a font of this height (Delphi's sign)
};

struct FormGroup {
    Component box;
    std::vector<Component> controls;
};

// The window: caption, outer size and position, minimum outer size, font.
struct FormWindow {
    const char* caption;
    int width, height, left, top;
    int minWidth, minHeight;
    const char* fontFace;
    int fontHeight;  // -11: 8 point at 96 dpi
};
const FormWindow& formWindow();
const std::vector<FormGroup>& formGroups();

// The place of group `index` of formGroups() in a client area `clientWidth`
// pixels wide: the groups stack from the top in list order at full width.
// The client area's height does not move them, as on a fixed form: what it
// does not hold is cut off at the bottom.
struct Rect {
    int left, top, width, height;
};
Rect groupRect(std::size_t index, int clientWidth);
// Tab order: control names, first to last.
const std::vector<const char*>& tabOrder();
// The control id of a component in the native Windows window: 100 plus its
// place in the list above (groups and their controls in order); 0 for an
// unknown name. Tests find the window's controls by it.
int controlId(const char* name);

} // namespace checktool::rules

#endif
