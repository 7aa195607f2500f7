#include "FormRules.h"

#include <cstdio>
#include <cstring>

namespace checktool::rules {

// A negative length gives an empty text; without the check the cast would turn it into a huge
// size.
std::string asterisks(int length) { return std::string(static_cast<std::size_t>(length > 0 ? length : 0), '*'); }

std::string returnCodeText(int retCode) { return retCode == 0 ? "OK" : "ERROR"; }

// The plugged byte counts only when the return code is 0, and only the value 1 means plugged: code
// 0 with a byte of 2 reads as unplugged.
std::optional<std::string> plugText(int retCode, unsigned char plugged)
{
    switch (retCode) {
    case 0:
        return plugged == 1 ? "Datenlogger plugged" : "Datenlogger unplugged";
    case 2:
        return "No USB Device";
    case 1:
        return "API_NO_SUCCESS";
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
    char first[32];
    // The longest texts fit both buffers: "isRunning=255;" takes 14 characters and "
    // TriggerCount=65535; wRecordNr=65535" takes 36, each plus the terminating zero.
    char second[64];
    std::snprintf(first, sizeof first, "isRunning=%u;", static_cast<unsigned>(state));
    std::snprintf(second, sizeof second, " TriggerCount=%u; wRecordNr=%u", static_cast<unsigned>(triggerCount),
                  static_cast<unsigned>(recordNr));
    // Any state but 0 is red, the waiting states 2 and 3 included. State 1 with 3 triggers and
    // record 7 gives "isRunning=1; TriggerCount=3; wRecordNr=7" in red.
    return {std::string(first) + second, state != 0 ? StatusColour::Red : StatusColour::Green};
}

StatusDisplay unpluggedStatusDisplay() { return {asterisks(kStatusMask), StatusColour::Window}; }

int progressTick(int& count, int max)
{
    // With max 30 and count starting at 0, the calls return 0 to 30, which leaves count at 31; the
    // next call sets it to 1 and returns 1.
    if (count > max)
        count = 1;
    return count++;
}

std::string startStopCaption(unsigned char toggle) { return toggle == 1 ? "Stop" : "Start"; }

std::string apiErrorText(const char* exportName) { return std::string("Fehler ") + exportName + "()"; }

const FormWindow& formWindow()
{
    static const FormWindow window{"VKT API Check", 477, 310, 381, 196, 400, 280, "MS Sans Serif", -11};
    return window;
}

const std::vector<FormGroup>& formGroups()
{
    // Inserting or moving an entry shifts the control ids of everything after it. The slash's font
    // height of -16 is 12 point at 96 dpi, against -11 for the rest of the form.
    static const std::vector<FormGroup> groups{
        {{"GroupBox1", Kind::GroupBox, "VKT_API.dll Version", 0, 0, 0, 49},
         {
             {"Label3", Kind::Label, "return code:", 8, 18, 0, 0},
             {"edRetcode1", Kind::Edit, "", 72, 16, 50, 21, true},
             {"edDLLVersion", Kind::Edit, "0", 144, 16, 67, 21},
             {"Label1", Kind::Label, "/", 216, 16, 0, 0, false, -16},
             {"edDLLTimeDate", Kind::Edit, "", 230, 16, 171, 21},
         }},
        {{"gbgetFileinfo", Kind::GroupBox, "Plug Status", 0, 0, 0, 49},
         {
             {"Label4", Kind::Label, "return code:", 8, 16, 0, 0},
             {"edRetcode2", Kind::Edit, "", 72, 16, 50, 21},
             {"edPlug", Kind::Edit, "", 144, 12, 320, 21},
         }},
        {{"GroupBox3", Kind::GroupBox, "Record Status", 0, 0, 0, 79},
         {
             {"Label5", Kind::Label, "0=Stopped 1=Recording 2=Waiting vor Stop 3=Waiting vor Record ", 144, 8, 320, 0},
             {"Label2", Kind::Label, "return code:", 8, 40, 0, 0},
             {"edRetcode3", Kind::Edit, "", 72, 32, 50, 21, true},
             {"edRecordStatus", Kind::Edit, "", 144, 32, 320, 21},
             {"ProgressBar1", Kind::ProgressBar, "", 144, 56, 320, 17},
         }},
        {{"GroupBox2", Kind::GroupBox, "Start / Stop", 0, 0, 0, 48},
         {
             {"bbStartStop", Kind::Button, "Start", 8, 16, 57, 25},
             {"edRetcode5", Kind::Edit, "", 72, 16, 50, 21},
             {"edStartStop", Kind::Edit, "", 144, 16, 320, 21},
         }},
        {{"gbTriggerInfo", Kind::GroupBox, "Trigger ", 0, 0, 0, 48},
         {
             {"bbTrigger", Kind::Button, "Trigger", 6, 16, 62, 25},
             {"edRetcode4", Kind::Edit, "", 72, 16, 50, 21},
         }},
    };
    return groups;
}

Rect groupRect(std::size_t index, int clientWidth)
{
    const std::vector<FormGroup>& groups = formGroups();
    int top = 0;
    for (std::size_t i = 0; i < index && i < groups.size(); ++i)
        top += groups[i].box.height;
    const int height = index < groups.size() ? groups[index].box.height : 0;
    return {0, top, clientWidth, height};
}

const std::vector<const char*>& tabOrder()
{
    // Groups: trigger, plug, start/stop, status, version; in a group the
    // button first, then the return code before the value.
    static const std::vector<const char*> order{
        "bbTrigger",  "edRetcode4", "edRetcode2",     "edPlug",     "bbStartStop",  "edRetcode5",
        "edStartStop", "edRetcode3", "edRecordStatus", "edRetcode1", "edDLLVersion", "edDLLTimeDate"};
    // Only edit fields and buttons are listed; the names must match those in formGroups.
    return order;
}

int controlId(const char* name)
{
    // A group box takes a number before its controls: GroupBox1 is 100, its five controls are 101
    // to 105, and gbgetFileinfo is 106.
    int id = 100;
    for (const FormGroup& group : formGroups()) {
        if (std::strcmp(group.box.name, name) == 0)
            return id;
        ++id;
        for (const Component& c : group.controls) {
            if (std::strcmp(c.name, name) == 0)
                return id;
            ++id;
        }
    }
    return 0;
}

} // namespace checktool::rules
