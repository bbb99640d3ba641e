#include "base/private_file.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

void remove_abandoned_temporaries(const QString& path)
{
    const QFileInfo target(path);
    const QRegularExpression temporary(
        QStringLiteral("\\A%1\\.[A-Za-z0-9]{6}\\z").arg(QRegularExpression::escape(target.fileName())));
    QDir folder = target.absoluteDir();
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (temporary.match(name).hasMatch())
            folder.remove(name);
}
