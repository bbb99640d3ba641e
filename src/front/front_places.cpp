#include "front/front_places.h"

#include "front/front_connection.h"

#include <tuple>

int FrontPlaces::held_by_other_users_or_untold() const
{
    int held = 0;
    for (const Holder& holder : holders_)
        held += holder.owner != Owner::ThisUser;
    return held;
}

QVector<FrontPlaces::Untold> FrontPlaces::owners_untold() const
{
    QVector<Untold> untold;
    for (auto held = holders_.cbegin(); held != holders_.cend(); ++held)
        if (!held->owner)
            untold.push_back({held.key(), held->arrival});
    return untold;
}

void FrontPlaces::tell_owner(const Untold& untold, Owner owner)
{
    const auto held = holders_.find(untold.connection);
    if (held != holders_.end() && held->arrival == untold.arrival)
        held->owner = owner;
}

void FrontPlaces::take(FrontConnection* connection, const MaybeOwner& owner)
{
    holders_.insert(connection, Holder{arrivals_++, owner, QDeadlineTimer(spared_ms_)});
}

int FrontPlaces::held_by_other_users() const
{
    int held = 0;
    for (const Holder& holder : holders_)
        held += holder.owner == Owner::OtherUser;
    return held;
}

FrontPlaces::Room FrontPlaces::make_room(const MaybeOwner& newcomer, bool spoken)
{
    bool freed = false;
    for (;;) {
        const bool share_held = newcomer == Owner::OtherUser && held_by_other_users() >= OTHER_USERS_MOST;
        if (!share_held && size() < COUNT)
            return freed ? Room::Freed : Room::Free;
        qint64 spared_ms_left = -1;
        FrontConnection* least = least_in_use(share_held, spoken, spared_ms_left);
        if (!least && spared_ms_left >= 0) {
            later_ms_ = spared_ms_left;
            return Room::Later;
        }
        if (!least)
            return share_held ? Room::OtherUsersShareHeld : Room::AllHeld;
        if (least->phase() == FrontConnection::Phase::ReadingHead) {
            // Judged by what it has sent, not by what still waits unread: a client whose head has
            // just come (or who has gone) is weighed again.
            least->read_waiting_head();
            if (!holders_.contains(least) || least->phase() != FrontConnection::Phase::ReadingHead)
                continue;
        }
        least->drop();
        leave(least);
        freed = true;
    }
}

FrontConnection* FrontPlaces::least_in_use(bool other_users_only, bool newcomer_spoken, qint64& spared_ms_left) const
{
    // The lowest rank goes first: reading its head, then closing, then an idle tunnel, then (for
    // a newcomer that has spoken) one spared that has not; within a rank, the oldest head, the quietest closing one,
    // the tunnel idle longest, and the oldest of those as quiet (to the millisecond). A closing one has had its answer
    // (at most the tail it does not read is lost), but it goes after the silent: clients that connect again as soon as
    // they are dropped would otherwise cut every answer's end.
    using Rank = std::tuple<int, qint64, quint64>;
    FrontConnection* least = nullptr;
    Rank least_rank;
    for (auto held = holders_.cbegin(); held != holders_.cend(); ++held) {
        if (other_users_only && held->owner != Owner::OtherUser)
            continue;
        FrontConnection* connection = held.key();
        Rank rank;
        switch (connection->phase()) {
        case FrontConnection::Phase::ReadingHead:
            if (held->spared.hasExpired()) {
                rank = {0, 0, held->arrival};
            } else if (newcomer_spoken && !connection->has_spoken()) {
                rank = {3, 0, held->arrival};
            } else {
                const qint64 left = held->spared.remainingTime();
                spared_ms_left = spared_ms_left < 0 ? left : qMin(spared_ms_left, left);
                continue;
            }
            break;
        case FrontConnection::Phase::Closing: rank = {1, -connection->quiet_ms(), held->arrival}; break;
        case FrontConnection::Phase::Relaying: {
            const qint64 quiet = connection->quiet_ms();
            if (quiet < idle_tunnel_ms_)
                continue;
            rank = {2, -quiet, held->arrival};
            break;
        }
        case FrontConnection::Phase::Opening: continue;
        }
        if (!least || rank < least_rank) {
            least = connection;
            least_rank = rank;
        }
    }
    return least;
}
