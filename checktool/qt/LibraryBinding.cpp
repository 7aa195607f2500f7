#include "LibraryBinding.h"

#include <VKT_API.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <optional>

namespace checktool::dll {
namespace {

// Loaded once and never unloaded: bound functions stay valid for the run.
QLibrary* g_library = nullptr;
std::optional<QString> g_folder;
bool g_loaderPath = true;

QLibrary& library()
{
    if (g_library)
        return *g_library;
    // The program's own folder first, as the Windows loader searches it:
    // a bare name would only reach the loader's path.
    QString errors;
    const QString inFolder = QDir(libraryFolder()).filePath(libraryFileName());
    if (QFileInfo::exists(inFolder)) {
        auto* lib = new QLibrary(inFolder);
        if (lib->load()) {
            g_library = lib;
            return *g_library;
        }
        errors = lib->errorString();
        delete lib;
    }
    // Then the loader's path: the development link libVKT_API.so, else the
    // soname libVKT_API.so.1, all that an installed runtime alone provides.
    for (const int version : {-1, 1}) {
        if (!g_loaderPath)
            break;
        auto* lib = version < 0 ? new QLibrary(QStringLiteral("VKT_API"))
                                : new QLibrary(QStringLiteral("VKT_API"), version);
        if (lib->load()) {
            g_library = lib;
            return *g_library;
        }
        if (!errors.isEmpty())
            errors += QStringLiteral("; ");
        errors += lib->errorString();
        delete lib;
    }
    if (errors.isEmpty())
        errors = QStringLiteral("not in %1").arg(QDir::toNativeSeparators(libraryFolder()));
    // Not kept: the next call tries again, so a library put in place later is found.
    throw BindingError(QStringLiteral("%1 cannot be loaded: %2").arg(libraryFileName(), errors).toStdString());
}

template <typename Fn>
Fn bind(Fn& slot, const char* name)
{
    if (!slot) {
        QLibrary& lib = library();
        QFunctionPointer fn = lib.resolve(name);
        if (!fn)
            throw BindingError(QStringLiteral("%1 has no function %2").arg(lib.fileName(), QLatin1String(name)).toStdString());
        slot = reinterpret_cast<Fn>(fn);
    }
    return slot;
}

} // namespace

QString libraryFileName()
{
#ifdef _WIN32
    return QStringLiteral("VKT_API.dll");
#elif defined(__APPLE__)
    return QStringLiteral("libVKT_API.dylib");
#else
    return QStringLiteral("libVKT_API.so");
#endif
}

void setLibraryFolder(const QString& folder) { g_folder = folder; }

QString libraryFolder() { return g_folder ? *g_folder : QCoreApplication::applicationDirPath(); }

void setLoaderPathSearched(bool searched) { g_loaderPath = searched; }

int VKT_GetDLLInfo(char* version, char* date)
{
    static decltype(&::VKT_GetDLLInfo) fn = nullptr;
    return bind(fn, "VKT_GetDLLInfo")(version, date);
}

int VKT_IsDatenloggerPluged(char* plugged)
{
    static decltype(&::VKT_IsDatenloggerPluged) fn = nullptr;
    return bind(fn, "VKT_IsDatenloggerPluged")(plugged);
}

int VKT_RecordGetStatus(unsigned char* recordState, unsigned short* triggerCount, unsigned short* recordNr)
{
    static decltype(&::VKT_RecordGetStatus) fn = nullptr;
    return bind(fn, "VKT_RecordGetStatus")(recordState, triggerCount, recordNr);
}

int VKT_RecordStart()
{
    static decltype(&::VKT_RecordStart) fn = nullptr;
    return bind(fn, "VKT_RecordStart")();
}

int VKT_RecordStop()
{
    static decltype(&::VKT_RecordStop) fn = nullptr;
    return bind(fn, "VKT_RecordStop")();
}

int VKT_RecordTrigger()
{
    static decltype(&::VKT_RecordTrigger) fn = nullptr;
    return bind(fn, "VKT_RecordTrigger")();
}

} // namespace checktool::dll
