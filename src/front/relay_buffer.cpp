#include "front/relay_buffer.h"

#include <QtGlobal>

#include <cstring>

char* RelayBuffer::read_area(int& room)
{
    room = limit_ - size();
    if (room <= 0) {
        room = 0;
        return nullptr;
    }
    if (storage_.size() < limit_)
        storage_.resize(limit_);
    if (end_ + room > storage_.size()) {
        // Move what is still unsent to the front, so the room is contiguous.
        std::memmove(storage_.data(), storage_.constData() + begin_, static_cast<size_t>(size()));
        end_ -= begin_;
        begin_ = 0;
    }
    return storage_.data() + end_;
}

void RelayBuffer::consume(int count)
{
    begin_ += count;
    if (begin_ == end_)
        begin_ = end_ = 0;
}

void RelayBuffer::replace(int offset, int count, const QByteArray& bytes)
{
    const QByteArray rebuilt =
        QByteArray(data(), offset) + bytes + QByteArray(data() + offset + count, size() - offset - count);
    if (storage_.size() < qMax(limit_, rebuilt.size()))
        storage_.resize(qMax(limit_, rebuilt.size()));
    std::memcpy(storage_.data(), rebuilt.constData(), static_cast<size_t>(rebuilt.size()));
    begin_ = 0;
    end_ = rebuilt.size();
}
