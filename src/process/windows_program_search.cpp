/*
 * Turns the program's own directory and PATH into an ordered list of absolute directories, then
 * looks for a file in them. Only find() touches the disk; it does not check the directories again,
 * so it relies on directories() having filtered them.
 */
#include "process/windows_program_search.h"

#include <QDir>
#include <QFileInfo>

namespace windows_program_search {

namespace {

bool is_separator(QChar c)
{
    return c == QLatin1Char('\\') || c == QLatin1Char('/');
}

}  // namespace

bool is_absolute(const QString& path)
{
    // The size test guards the at() calls. "C:tools" fails at its third character, and letters
    // beyond ASCII are no drive.
    if (path.size() >= 3 && path.at(0).isLetter() && path.at(0).unicode() < 128 && path.at(1) == QLatin1Char(':') &&
        is_separator(path.at(2)))
        return true;
    // \\server\share: a server name must follow the two separators.
    return path.size() >= 3 && is_separator(path.at(0)) && is_separator(path.at(1)) && !is_separator(path.at(2));
}

QStringList directories(const QString& own_directory, const QString& path_variable)
{
    QStringList found;
    if (is_absolute(own_directory))
        found << own_directory;
    for (QString entry : path_variable.split(QLatin1Char(';'))) {
        entry = entry.trimmed();
        // "C:\Tools" in quotes has 10 characters, and mid(1, 8) leaves C:\Tools. The size test
        // keeps a lone quote from counting as both ends.
        if (entry.size() >= 2 && entry.startsWith(QLatin1Char('"')) && entry.endsWith(QLatin1Char('"')))
            entry = entry.mid(1, entry.size() - 2);
        if (is_absolute(entry))
            found << entry;
    }
    return found;
}

QString find(const QString& name, const QStringList& directories)
{
    for (const QString& directory : directories) {
        const QFileInfo candidate(QDir(directory).filePath(name));
        // A directory of that name does not count, and the search goes on.
        if (candidate.isFile())
            return QDir::toNativeSeparators(candidate.absoluteFilePath());
    }
    return QString();
}

}  // namespace windows_program_search
