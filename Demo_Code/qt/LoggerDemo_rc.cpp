/*
 * Serves the dialogs' strings and their icon from data compiled into the program. The string table
 * is built on first use and then shared, so a change made through StringTable() shows in later
 * LoadResString() calls.
 */
#include "LoggerDemo_rc.h"

#include "resource.h"

namespace {

#include "../res/LoggerDemo.xpm"

}  // namespace

std::map<int, QString>& StringTable()
{
    static std::map<int, QString> table = [] {
        std::map<int, QString> texts;
        for (const ResourceString& entry : ResourceStrings())
            texts[entry.id] = QString::fromUtf8(entry.text);
        return texts;
    }();
    return table;
}

QString LoadResString(int id)
{
    const auto& table = StringTable();
    const auto it = table.find(id);
    return it == table.end() ? QString() : it->second;
}

QPixmap LoadIconImage(int id, int size)
{
    // Another id yields a null pixmap, not an error.
    if (id != IDR_MAINFRAME)
        return QPixmap();
    const QPixmap image(icon128);
    return image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QIcon LoadIconResource(int id, int size)
{
    return QIcon(LoadIconImage(id, size));
}
