/*
 * Keeps entries in arrival order and finds a waiting one by key through its sequence number, which
 * stays fixed while pops shift the deque. Nothing here locks, so callers must serialise their
 * calls.
 */
#include "realtime/queue.h"

namespace korvana::realtime {

namespace {

// Equal for changes of one row with one operation; "ddl" for definition notices.
std::string merge_key(const Notification& n) {
    // Change keys contain NUL separators, so none can equal this one.
    if (!n.change) return "ddl";
    const Change& c = *n.change;
    std::string key = c.schema;
    key += '\0';
    key += c.table;
    key += '\0';
    key += operation_name(c.operation);
    for (const auto& [name, value] : c.key) {
        key += '\0';
        key += name;
        // Keeps NULL apart from an empty string.
        key += value ? '=' : '-';
        if (value) key += *value;
    }
    return key;
}

}  // namespace

ChangeQueue::Pushed ChangeQueue::push(Notification n) {
    std::string key = merge_key(n);
    if (auto it = waiting_.find(key); it != waiting_.end()) {
        // With 3 popped, sequence number 5 is at index 2.
        Entry& e = entries_[it->second - popped_];
        if (n.change && e.notification.change)
            e.notification.change->commit_timestamp = std::move(n.change->commit_timestamp);
        return Pushed::merged;
    }
    // Tested after merging, so a full queue still absorbs repeats.
    if (n.change && entries_.size() >= capacity_) {
        dropped_.emplace(n.change->schema, n.change->table);
        return Pushed::dropped;
    }
    // Must precede push_back: size() is still the new entry's index, and key is moved from next.
    waiting_.emplace(key, popped_ + entries_.size());
    entries_.push_back({std::move(n), std::move(key)});
    return Pushed::queued;
}

std::optional<Notification> ChangeQueue::pop() {
    if (entries_.empty()) return std::nullopt;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    // A later change of this row must queue anew, not merge into an entry already handed out.
    waiting_.erase(e.key);
    ++popped_;
    return std::move(e.notification);
}

std::set<std::pair<std::string, std::string>> ChangeQueue::take_dropped() {
    std::set<std::pair<std::string, std::string>> out;
    out.swap(dropped_);
    return out;
}

}  // namespace korvana::realtime
