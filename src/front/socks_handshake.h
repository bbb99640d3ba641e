#pragma once

#include "front/http_message.h"

#include <QByteArray>
#include <QString>

// The front's side of the SOCKS5 exchange with ss-local for one client's target.

// The greeting and the CONNECT request in one write: ss-local reads them in order, and the
// connection saves a round trip.
QByteArray socks_handshake(const http_message::Target& target);

// The method choice and the CONNECT reply at the start of `data`: their length once both are
// whole (0 before), or why the tunnel will not carry the request.
struct SocksReply {
    int length = 0;
    QString error;
};

SocksReply read_socks_reply(const QByteArray& data);
