/*
 * Holds the bytes waiting between two sockets as one contiguous run inside a fixed-size block, and
 * moves them in and out without blocking. A read asks for free space at the end, receives into it
 * and reports the count; a flush sends from the front and consumes what went out. Both ends of the
 * run return to zero once it empties, so bytes are moved only when the free space at the tail is
 * too short.
 */
#include "front/relay_buffer.h"

#include <QSocketNotifier>
#include <QtGlobal>

#include <cstring>

char* RelayBuffer::read_area(int& room)
{
    // Negative after replace() has grown the contents past the limit, hence the clamp to zero
    // below.
    room = limit_ - size();
    if (room <= 0) {
        room = 0;
        return nullptr;
    }
    if (storage_.size() < limit_)
        storage_.resize(limit_);
    // With a limit of 100 and unsent bytes at 60 to 90, room is 70 but only 10 fit at the tail;
    // the 30 bytes move to 0 and the read area starts at 30.
    if (end_ + room > storage_.size()) {
        // Move what is still unsent to the front, so the room is contiguous.
        std::memmove(storage_.data(), storage_.constData() + begin_, static_cast<size_t>(size()));
        end_ -= begin_;
        begin_ = 0;
    }
    return storage_.data() + end_;
}

void RelayBuffer::appended(int count)
{
    end_ += count;
    if (count > 0)
        last_moved_.restart();
}

void RelayBuffer::consume(int count)
{
    if (count > 0)
        last_moved_.restart();
    begin_ += count;
    if (begin_ == end_)
        begin_ = end_ = 0;
}

void RelayBuffer::replace(int offset, int count, const QByteArray& bytes)
{
    // Built as a separate copy first, because data() points into the storage that the resize may
    // reallocate and the copy overwrites.
    const QByteArray rebuilt =
        QByteArray(data(), offset) + bytes + QByteArray(data() + offset + count, size() - offset - count);
    if (storage_.size() < qMax(limit_, rebuilt.size()))
        storage_.resize(qMax(limit_, rebuilt.size()));
    std::memcpy(storage_.data(), rebuilt.constData(), static_cast<size_t>(rebuilt.size()));
    begin_ = 0;
    end_ = rebuilt.size();
}

namespace relay {

using stream_socket::Transfer;

bool receive_into(stream_socket::Descriptor from, RelayBuffer& buffer, QSocketNotifier* reader, bool& ended)
{
    int room = 0;
    char* area = buffer.read_area(room);
    // Without this check a zero-length receive could be mistaken for the peer's end of stream.
    if (room == 0) {
        reader->setEnabled(false);  // back-pressure: read again once the buffer has been drained
        return true;
    }
    const Transfer received = stream_socket::receive(from, area, room);
    switch (received.result) {
    case Transfer::Result::Moved:
        buffer.appended(static_cast<int>(received.bytes));
        if (buffer.full())
            reader->setEnabled(false);
        return true;
    case Transfer::Result::WouldBlock: return true;
    case Transfer::Result::EndOfStream:
        ended = true;
        reader->setEnabled(false);
        return true;
    case Transfer::Result::Failed: return false;
    }
    return false;
}

bool flush(stream_socket::Descriptor to, RelayBuffer& buffer, int held_back, QSocketNotifier* writer)
{
    // The held-back tail stays queued, and the writer is switched off once only that tail remains,
    // or it would keep waking for bytes that may not go yet.
    while (buffer.size() > held_back) {
        const Transfer sent = stream_socket::send(to, buffer.data(), buffer.size() - held_back);
        if (sent.result == Transfer::Result::Failed)
            return false;
        if (sent.result == Transfer::Result::WouldBlock) {
            writer->setEnabled(true);
            return true;
        }
        buffer.consume(static_cast<int>(sent.bytes));
    }
    writer->setEnabled(false);
    return true;
}

}  // namespace relay
