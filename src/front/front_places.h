#pragma once

#include "front/socket_owner.h"

#include <QHash>
#include <QVector>
#include <QtGlobal>

#include <optional>

class FrontConnection;

// The HTTP proxy front's places: one per connection it serves, a fixed number of them, so that
// its descriptors and memory stay bounded. No local program can lock the user's browser out by
// holding them all:
// - when none is free, a newcomer takes the place of a connection of least use: one that is
//   closing (its answer given), else the oldest still reading its request head, else the tunnel
//   idle longest (no byte either way for the idle time); only when none of these exists is the
//   newcomer refused;
// - connections of other users than the program's never hold more than half of the places, so
//   another user's programs cannot take the user's share, however busy they keep theirs.
// Lives on the front's thread, beside the connections.
class FrontPlaces {
public:
    static constexpr int COUNT = 256;
    static constexpr int OTHER_USERS_MOST = COUNT / 2;

    using Owner = socket_owner::Owner;
    // Until told, a connection counts as this user's: owners are asked only once they matter.
    using MaybeOwner = std::optional<Owner>;

    explicit FrontPlaces(int idle_tunnel_ms) : idle_tunnel_ms_(idle_tunnel_ms) {}

    int size() const { return holders_.size(); }
    // Owners matter once `newcomers` would fill half of the places: below that every connection
    // fits its share whoever it is, and asking the system costs time (on Linux it walks its
    // whole table of connections).
    bool owners_matter(int newcomers) const { return size() + newcomers >= OTHER_USERS_MOST; }
    QVector<FrontConnection*> owners_untold() const;
    void tell_owner(FrontConnection* connection, Owner owner);

    enum class Room {
        Free,                // a place was free
        Freed,               // a connection of least use was closed for the newcomer
        AllHeld,             // every place is held by a connection in use
        OtherUsersShareHeld  // the newcomer is another user's, and their share is held
    };
    // Makes room for a newcomer, closing a connection of least use when it must (which then
    // leaves its place through the front's `closed` call, or here at the latest).
    Room make_room(const MaybeOwner& newcomer);
    void take(FrontConnection* connection, const MaybeOwner& owner);
    void leave(FrontConnection* connection) { holders_.remove(connection); }
    QList<FrontConnection*> connections() const { return holders_.keys(); }

private:
    struct Holder {
        quint64 arrival;  // order of admission: the oldest has the lowest
        MaybeOwner owner;
    };
    const int idle_tunnel_ms_;
    QHash<FrontConnection*, Holder> holders_;
    quint64 arrivals_ = 0;

    int held_by_other_users() const;
    // The connection whose place a newcomer takes (among other users' alone, when theirs is the
    // share that is held), or none.
    FrontConnection* least_in_use(bool other_users_only) const;
};
