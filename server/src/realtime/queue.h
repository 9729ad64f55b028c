// Changes waiting for delivery. Bounded, because the database can announce changes faster
// than they can be read and sent; and merging, because delivery reads the row as it is then:
// ten updates of one row waiting together are delivered as one, with the latest content.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "realtime/change.h"

namespace korvana::realtime {

class ChangeQueue {
public:
    explicit ChangeQueue(size_t capacity) : capacity_(capacity) {}

    enum class Pushed { queued, merged, dropped };

    // Queues a notification; a change of a row already waiting with the same operation is
    // merged into it (keeping its place, taking the newer commit time). When the queue is
    // full the change is dropped and its table remembered for take_dropped(). Table
    // definition notices are never dropped.
    Pushed push(Notification n);

    std::optional<Notification> pop();

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // (schema, table) of every change dropped since the last call.
    std::set<std::pair<std::string, std::string>> take_dropped();

private:
    struct Entry {
        Notification notification;
        std::string key;
    };
    size_t capacity_;
    std::deque<Entry> entries_;
    std::unordered_map<std::string, uint64_t> waiting_;  // key -> sequence number
    uint64_t popped_ = 0;                                // sequence number of entries_.front()
    std::set<std::pair<std::string, std::string>> dropped_;
};

}  // namespace korvana::realtime
