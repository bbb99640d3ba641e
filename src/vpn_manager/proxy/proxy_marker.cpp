#include "vpn_manager/proxy/proxy_marker.h"

#include "base/private_file.h"

#include <QFile>

#include <stdexcept>
#include <utility>

using proxy_record::Record;

ProxyMarker::ProxyMarker(QString path) : path_(std::move(path))
{
    // A write that a killed run left half done is only litter; the file itself is replaced whole.
    remove_abandoned_temporaries(path_);
}

void ProxyMarker::save(const Record& record) const
{
    try {
        write_private_file(path_, QByteArray::fromStdString(proxy_record::encode(record)));
    } catch (const std::exception& failure) {
        // Without the record, a killed run could not be undone at the next start: do not switch.
        throw std::runtime_error("cannot record the proxy switch: " + std::string(failure.what()));
    }
}

void ProxyMarker::remove() const
{
    QFile::remove(path_);
}

std::optional<Record> ProxyMarker::load() const
{
    QFile marker(path_);
    if (!marker.exists())
        return std::nullopt;
    if (!marker.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("cannot read %1: %2").arg(path_, marker.errorString()).toStdString());
    std::optional<Record> record = proxy_record::decode(marker.readAll().toStdString());
    if (!record)
        throw std::runtime_error(QStringLiteral("%1 is not a proxy record").arg(path_).toStdString());
    return record;
}

QString ProxyMarker::set_aside() const
{
    return set_aside_unreadable(path_);
}
