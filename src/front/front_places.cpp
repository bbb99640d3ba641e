#include "front/front_places.h"

#include "front/front_connection.h"

#include <tuple>

QVector<FrontConnection*> FrontPlaces::owners_untold() const
{
    QVector<FrontConnection*> untold;
    for (auto held = holders_.cbegin(); held != holders_.cend(); ++held)
        if (!held->owner)
            untold << held.key();
    return untold;
}

void FrontPlaces::tell_owner(FrontConnection* connection, Owner owner)
{
    const auto held = holders_.find(connection);
    if (held != holders_.end())
        held->owner = owner;
}

void FrontPlaces::take(FrontConnection* connection, const MaybeOwner& owner)
{
    holders_.insert(connection, Holder{arrivals_++, owner});
}

int FrontPlaces::held_by_other_users() const
{
    int held = 0;
    for (const Holder& holder : holders_)
        held += holder.owner == Owner::OtherUser;
    return held;
}

FrontPlaces::Room FrontPlaces::make_room(const MaybeOwner& newcomer)
{
    bool freed = false;
    for (;;) {
        const bool share_held = newcomer == Owner::OtherUser && held_by_other_users() >= OTHER_USERS_MOST;
        if (!share_held && size() < COUNT)
            return freed ? Room::Freed : Room::Free;
        FrontConnection* least = least_in_use(share_held);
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

FrontConnection* FrontPlaces::least_in_use(bool other_users_only) const
{
    // The lowest rank goes first: closing, then reading its head, then an idle tunnel; within a
    // rank, the quietest closing one, the oldest head, the tunnel idle longest.
    using Rank = std::tuple<int, qint64>;
    FrontConnection* least = nullptr;
    Rank least_rank;
    for (auto held = holders_.cbegin(); held != holders_.cend(); ++held) {
        if (other_users_only && held->owner != Owner::OtherUser)
            continue;
        FrontConnection* connection = held.key();
        Rank rank;
        switch (connection->phase()) {
        case FrontConnection::Phase::Closing: rank = {0, -connection->quiet_ms()}; break;
        case FrontConnection::Phase::ReadingHead: rank = {1, static_cast<qint64>(held->arrival)}; break;
        case FrontConnection::Phase::Relaying: {
            const qint64 quiet = connection->quiet_ms();
            if (quiet < idle_tunnel_ms_)
                continue;
            rank = {2, -quiet};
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
