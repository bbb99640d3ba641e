#pragma once

#include "vpn_manager/proxy/proxy_record.h"

#include <QString>

#include <optional>

// The marker file (system-proxy.marker in the application directory): present while a switch-on of
// ours is not undone, holding what the desktop had before and what we set, so that the next start
// can undo a switch that a killed run left behind. The only reader and writer of that file.
class ProxyMarker {
public:
    // Also removes what a write killed half way left beside the file.
    explicit ProxyMarker(QString path);

    // Replaces the file whole; throws std::runtime_error when the record cannot be kept.
    void save(const proxy_record::Record& record) const;
    void remove() const;
    // Nothing when there is no marker; throws std::runtime_error for one that cannot be read or is
    // not a record of ours.
    std::optional<proxy_record::Record> load() const;
    // Moves a marker that cannot be read out of the way, never deleting it: it may hold the only copy
    // of the user's settings, for a later version or for the user to read. Returns its new path,
    // system-proxy.marker.unreadable-YYYYMMDD-HHMMSS in the same folder (a name the cleanup of
    // temporaries leaves alone); throws std::runtime_error when it cannot be moved.
    QString set_aside() const;
    const QString& path() const { return path_; }

private:
    const QString path_;
};
