#pragma once

#include "front/front_deadlines.h"
#include "front/socket_owner.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QVector>
#include <QtGlobal>

#include <optional>
#include <tuple>

class FrontConnection;

// The HTTP proxy front's places: one per connection it serves, a fixed number of them, so that
// its descriptors and memory stay bounded. No local program can lock the user's browser out by
// holding them all:
// - when none is free, a newcomer takes the place of a connection of least use: the oldest still
//   reading its request head, else one closing (its answer given, not closed yet), else the tunnel
//   idle longest (no byte either way for the idle time); only when none of these exists is it
//   refused;
// - one still reading its head is spared for a moment after it came in (FrontDeadlines::
//   spared_ms), so that clients connecting again as soon as they are dropped cannot take a real
//   client's place before its request has come. A newcomer that could take only such places
//   waits for the first moment to pass, unless its own request has begun to come: then it takes
//   the place of the oldest spared one that has sent nothing;
// - connections of other users than the program's never hold more than half of the places, so
//   another user's programs cannot take the user's share, however busy they keep theirs.
// Lives on the front's thread, beside the connections.
class FrontPlaces {
public:
    static constexpr int COUNT = 256;
    static constexpr int OTHER_USERS_MOST = COUNT / 2;

    using Owner = socket_owner::Owner;
    // Untold until the system's table has been read for it. A newcomer comes in untold only while
    // that cannot break other users' share (may_admit_untold), and room is made for it as for
    // this user's.
    using MaybeOwner = std::optional<Owner>;

    explicit FrontPlaces(const FrontDeadlines& deadlines)
        : idle_tunnel_ms_(deadlines.idle_tunnel_ms), spared_ms_(deadlines.spared_ms)
    {
    }

    int size() const { return holders_.size(); }
    // A newcomer may come in before it is told whose it is while other users' connections and
    // those not yet told could not fill other users' half even if all were theirs: below that,
    // every connection fits its share whoever it is, and asking the system costs time (on Linux it
    // walks its whole table of connections).
    bool may_admit_untold() const { return held_by_other_users_or_untold() < OTHER_USERS_MOST; }
    int held_by_other_users_or_untold() const;
    struct Untold {
        FrontConnection* connection;
        quint64 arrival;  // tells it from a later connection at the same address
    };
    QVector<Untold> owners_untold() const;
    bool any_untold() const;
    void tell_owner(const Untold& untold, Owner owner);

    enum class Room {
        Free,                // a place was free
        Freed,               // a connection of least use was closed for the newcomer
        Later,               // only clients still spared could go: try again in later_ms()
        AllHeld,             // every place is held by a connection in use
        OtherUsersShareHeld  // the newcomer is another user's, and their share is held
    };
    // Makes room for a newcomer (`spoken`: some of its request has come), closing a connection of
    // least use when it must (which then leaves its place through the front's `closed` call, or
    // here at the latest).
    Room make_room(const MaybeOwner& newcomer, bool spoken);
    qint64 later_ms() const { return later_ms_; }
    void take(FrontConnection* connection, const MaybeOwner& owner);
    void leave(FrontConnection* connection) { holders_.remove(connection); }
    QList<FrontConnection*> connections() const { return holders_.keys(); }

private:
    // Whose place goes first: the lowest rank, then (within it) the lowest of the rest.
    // 0: reading its head, the oldest first; 1: closing, the quietest first; 2: an idle tunnel,
    // the quietest first; 3: spared, for a newcomer that has spoken, the oldest first. Ties go
    // to the oldest. A closing one has had its answer (at most the tail its client has not read
    // is lost), but it goes after the silent: clients that connect again as soon as they are
    // dropped would otherwise cut the end of every answer.
    using Rank = std::tuple<int, qint64, quint64>;
    struct Holder {
        quint64 arrival;  // order of admission: the oldest has the lowest
        MaybeOwner owner;
        QDeadlineTimer spared;  // while its head is still coming
    };
    const int idle_tunnel_ms_;
    const int spared_ms_;
    QHash<FrontConnection*, Holder> holders_;
    quint64 arrivals_ = 0;
    qint64 later_ms_ = 0;

    int held_by_other_users() const;
    // The connection whose place a newcomer takes (among other users' alone, when theirs is the
    // share that is held), or none; then `spared_ms_left` tells when the first spared one may go
    // (-1: none is spared).
    FrontConnection* least_in_use(bool other_users_only, bool newcomer_spoken, qint64& spared_ms_left) const;
    // None when its place is not to be taken now (opening, in use, or spared: then
    // `spared_ms_left` becomes the least time left to those spared).
    std::optional<Rank> rank_of(const FrontConnection* connection, const Holder& holder, bool newcomer_spoken,
                                qint64& spared_ms_left) const;
};
