#pragma once

#include <QString>

// The application directory holds the tunnel's password and the socket a later launch talks to, so
// it must be this user's alone: a real directory (never a symbolic link, which could point anywhere)
// owned by the user, closed to everyone else, in a parent that no other user can rearrange.
//
// Creates `path` (and missing parents) as such a directory, or checks and tightens an existing one
// to mode 0700. Refuses, with a description in `error`, one that belongs to another user, is a
// symbolic link or not a directory, or lies in a directory that every user may change (a shared
// sticky directory such as /tmp is fine: there nobody can move our entry away).
bool prepare_private_directory(const QString& path, QString* error);
