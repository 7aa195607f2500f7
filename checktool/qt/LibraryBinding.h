// The check tool binds VKT_API by name at run time: the tool starts without
// the library, loads it on the first call of one of the six functions it
// uses, and looks each function up on its own first call.
#ifndef VKT_CHECKTOOL_LIBRARYBINDING_H
#define VKT_CHECKTOOL_LIBRARYBINDING_H

#include <QString>
#include <stdexcept>

namespace checktool::dll {

// Raised in the calling handler when the library cannot be loaded or lacks
// the function.
class BindingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The platform's file name of the library: libVKT_API.so, VKT_API.dll.
QString libraryFileName();

// The folder searched before the loader's path. Until set, the folder of the
// running program.
void setLibraryFolder(const QString& folder);
QString libraryFolder();

// Whether the loader's path is searched after that folder; it is until set
// otherwise. Off, the tool finds only what the folder holds, whatever is
// installed on the machine.
void setLoaderPathSearched(bool searched);

// Each call loads the library if no earlier load succeeded, binds the
// function on its first call, and then calls it.
int VKT_GetDLLInfo(char* version, char* date);
int VKT_IsDatenloggerPluged(char* plugged);
int VKT_RecordGetStatus(unsigned char* recordState, unsigned short* triggerCount, unsigned short* recordNr);
int VKT_RecordStart();
int VKT_RecordStop();
int VKT_RecordTrigger();

} // namespace checktool::dll

#endif
