/*
 * Decides which connections hold the front's places and which one gives its place up to a
 * newcomer. make_room has least_in_use rank the holders and drops the lowest rank until there is
 * room or nobody may go. take checks no limit itself, so make_room has to come before it. An owner
 * may still be unknown at take; owners_untold lists such holders and tell_owner fills them in.
 */
#include "front/front_places.h"

#include "front/front_connection.h"

#include <algorithm>

int FrontPlaces::held_by_other_users_or_untold() const
{
    int held = 0;
    // An empty owner compares unequal to ThisUser, so holders not yet told count here, unlike in
    // held_by_other_users.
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

bool FrontPlaces::any_untold() const
{
    return std::any_of(holders_.cbegin(), holders_.cend(), [](const Holder& holder) { return !holder.owner; });
}

void FrontPlaces::tell_owner(const Untold& untold, Owner owner)
{
    const auto held = holders_.find(untold.connection);
    // The pointer alone is not enough: a later connection may reuse a closed one's address, but
    // never its arrival number.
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
        // At their share, other users can only displace one another, even while places are free. A
        // newcomer of unknown owner is not held to the share.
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
            // Reading may have closed and removed it, so the pointer is looked up before it is
            // used.
            if (!holders_.contains(least) || least->phase() != FrontConnection::Phase::ReadingHead)
                continue;
        }
        least->drop();
        leave(least);
        freed = true;
    }
}

// The lowest rank goes first: heads past their sparing time, closing connections, idle relays,
// then silent heads. Quiet time is negated so the longest quiet goes first: 90000 ms ranks below
// 40000.
std::optional<FrontPlaces::Rank> FrontPlaces::rank_of(const FrontConnection* connection, const Holder& holder,
                                                      bool newcomer_spoken, qint64& spared_ms_left) const
{
    switch (connection->phase()) {
    case FrontConnection::Phase::ReadingHead:
        if (holder.spared.hasExpired())
            return Rank{0, 0, holder.arrival};
        if (newcomer_spoken && !connection->has_spoken())
            return Rank{3, 0, holder.arrival};
        // Keeps the shortest wait, with -1 for none yet: 180 then 90 gives 90, which make_room
        // stores in later_ms_.
        spared_ms_left =
            spared_ms_left < 0 ? holder.spared.remainingTime() : qMin(spared_ms_left, holder.spared.remainingTime());
        return std::nullopt;
    case FrontConnection::Phase::Closing: return Rank{1, -connection->quiet_ms(), holder.arrival};
    case FrontConnection::Phase::Relaying: {
        const qint64 quiet = connection->quiet_ms();
        if (quiet < idle_tunnel_ms_)
            return std::nullopt;
        return Rank{2, -quiet, holder.arrival};
    }
    // Never displaced while opening; its own socks_answer_ms timer bounds that phase.
    case FrontConnection::Phase::Opening: return std::nullopt;
    }
    return std::nullopt;
}

FrontConnection* FrontPlaces::least_in_use(bool other_users_only, bool newcomer_spoken, qint64& spared_ms_left) const
{
    FrontConnection* least = nullptr;
    Rank least_rank;
    for (auto held = holders_.cbegin(); held != holders_.cend(); ++held) {
        if (other_users_only && held->owner != Owner::OtherUser)
            continue;
        const std::optional<Rank> rank = rank_of(held.key(), *held, newcomer_spoken, spared_ms_left);
        if (rank && (!least || *rank < least_rank)) {
            least = held.key();
            least_rank = *rank;
        }
    }
    return least;
}
