#pragma once

#include "front/stream_socket.h"

#include <QByteArray>
#include <QElapsedTimer>

class QSocketNotifier;

// A byte queue of bounded size between two descriptors: reads stop while it is full, which is how
// a slow reader holds back a fast writer (back-pressure) instead of filling memory.
class RelayBuffer {
public:
    explicit RelayBuffer(int limit) : limit_(limit) { last_moved_.start(); }

    bool full() const { return size() >= limit_; }
    bool empty() const { return size() == 0; }
    int size() const { return end_ - begin_; }
    const char* data() const { return storage_.constData() + begin_; }
    QByteArray view() const { return QByteArray::fromRawData(data(), size()); }

    // Room for one read at the end, as much as the limit leaves (nothing when full).
    char* read_area(int& room);
    void appended(int count);
    void consume(int count);
    // Since a byte last came in or went out (from its creation until the first).
    qint64 quiet_ms() const { return last_moved_.elapsed(); }
    // Puts `bytes` in place of `count` bytes from `offset` (a head rewritten, a reply taken out).
    void replace(int offset, int count, const QByteArray& bytes);

private:
    QByteArray storage_;  // allocated on first use; its size is the capacity
    int begin_ = 0;
    int end_ = 0;
    int limit_;
    QElapsedTimer last_moved_;
};

// The moves between a descriptor and a buffer, never waiting. The descriptor's notifier follows
// the buffer: reads pause while it is full, writes are watched while bytes wait.
namespace relay {

// One read into `buffer` (one per wake-up, so that every connection of the front gets its turn).
// `ended` is set at the peer's FIN. False when the descriptor failed (a reset).
bool receive_into(stream_socket::Descriptor from, RelayBuffer& buffer, QSocketNotifier* reader, bool& ended);
// Sends all of `buffer` but its last `held_back` bytes, as far as the descriptor takes them. False
// when the descriptor failed.
bool flush(stream_socket::Descriptor to, RelayBuffer& buffer, int held_back, QSocketNotifier* writer);

}  // namespace relay
