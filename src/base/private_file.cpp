/*
 * Looks after what surrounds a private file: deletes leftover temporaries by their name pattern,
 * and renames an unreadable file to a free name beside it.
 */
#include "base/private_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <stdexcept>

void remove_abandoned_temporaries(const QString& path)
{
    const QFileInfo target(path);
    // For config.json this matches config.json.aB3x9Z but not config.json.bak; the escaping keeps
    // the dot in the file name literal.
    const QRegularExpression temporary(
        QStringLiteral("\\A%1\\.[A-Za-z0-9]{6}\\z").arg(QRegularExpression::escape(target.fileName())));
    QDir folder = target.absoluteDir();
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (temporary.match(name).hasMatch())
            folder.remove(name);
}

QString set_aside_unreadable(const QString& path)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + QStringLiteral(".unreadable-") + stamp;
    // A second file set aside within the same second gets "-2", a third "-3".
    for (int count = 2; QFileInfo::exists(aside); ++count)
        aside = path + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(count);
    QFile file(path);
    // QFile::rename refuses to overwrite, so a file that takes the name after the check above is
    // kept.
    if (!file.rename(aside))
        throw std::runtime_error(
            QStringLiteral("cannot rename %1 to %2: %3")
                .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(aside), file.errorString())
                .toStdString());
    return aside;
}
