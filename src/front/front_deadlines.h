#pragma once

// How long the front waits on each side of a client. Every wait before and after the relay has an
// end, so that a client that trickles, stalls or never reads cannot hold one of the front's places
// for good; the relay itself, once under way, runs at the pace of its two ends, as any open
// connection does, until it has been idle long enough to give its place up to a newcomer. Tests
// shorten them; the program uses these.
struct FrontDeadlines {
    // From the client's connect to the end of its request head, however its bytes come: a client
    // sending a byte now and then must not keep its place for days.
    int head_ms = 30000;
    // From the request head to ss-local's SOCKS5 reply.
    int socks_answer_ms = 10000;
    // Plain http: from the last byte of the request passed on to the first byte of the answer (the
    // far side's name lookup, connect and its own work). A tunnel has none: in TLS the client
    // speaks first, and other protocols may leave the far side silent for long.
    int first_byte_ms = 60000;
    // After the last byte out, for the client to read it and close first.
    int linger_ms = 2000;
    // The whole closing stage, from the moment the front has its last byte for the client (its own
    // answer, or the rest of the far side's): a client that never reads it is closed all the same.
    int linger_limit_ms = 10000;
    // A tunnel (or a plain-http request awaiting its answer) with no byte either way for this long
    // gives its place to a newcomer when every place is held. A long-lived quiet tunnel of the
    // user's own (IMAP IDLE, SSH) is thus closed only when the front is full.
    int idle_tunnel_ms = 30000;
    // While every place is held, a client still sending its request head keeps its place this
    // long after it came in: the moment a real client's request needs, which silent clients that
    // connect again as soon as they are dropped cannot take from it. A newcomer that could take
    // only such places waits until the first of them may go.
    int spared_ms = 250;
};
