#pragma once

#include <QByteArray>

// A byte queue of bounded size between two descriptors: reads stop while it is full, which is how
// a slow reader holds back a fast writer (back-pressure) instead of filling memory.
class RelayBuffer {
public:
    explicit RelayBuffer(int limit) : limit_(limit) {}

    bool full() const { return size() >= limit_; }
    bool empty() const { return size() == 0; }
    int size() const { return end_ - begin_; }
    const char* data() const { return storage_.constData() + begin_; }
    QByteArray view() const { return QByteArray::fromRawData(data(), size()); }

    // Room for one read at the end, as much as the limit leaves (nothing when full).
    char* read_area(int& room);
    void appended(int count) { end_ += count; }
    void consume(int count);
    // Puts `bytes` in place of `count` bytes from `offset` (a head rewritten, a reply taken out).
    void replace(int offset, int count, const QByteArray& bytes);

private:
    QByteArray storage_;  // allocated on first use; its size is the capacity
    int begin_ = 0;
    int end_ = 0;
    int limit_;
};
