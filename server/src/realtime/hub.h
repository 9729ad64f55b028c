// The server's side of change notifications: one LISTEN connection that hears every change
// the database announces, and one delivery thread that takes the changes waiting, reads the
// changed rows of each table once per group of subscribers (same claims: row-level security
// decides alike), applies their filters and hands the frames to their connections, in the
// order of the changes. Both threads block on libpq only, never on a socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/pg.h"
#include "realtime/change.h"
#include "realtime/channels.h"
#include "realtime/queue.h"

namespace korvana::realtime {

// A connection that takes change frames.
class Subscriber {
public:
    virtual ~Subscriber() = default;
    virtual std::vector<Target> targets(const Change& change, int64_t now) const = 0;
    // Queues a frame for sending; thread-safe, never blocks.
    virtual void send(Outgoing frame) = 0;
    // Changes of these (schema, table) were dropped unsent: the channels that listen to them
    // must be told. Thread-safe, never blocks.
    virtual void overflowed(const std::set<std::pair<std::string, std::string>>& tables) = 0;
};

// Which listeners of `target` want a row whose filter columns have these text values
// (column name -> value, nullopt for NULL) given the table's column types. For a DELETE the
// row is gone and `values` holds the key only: a listener gets it when its filter names the
// row by key, so that nobody learns of rows they could not name.
std::vector<long long> matching_ids(const Target& target,
                                    const std::map<std::string, std::optional<std::string>>& values,
                                    const std::vector<Column>& columns, Operation operation);

class Hub {
public:
    // At most `queue_capacity` changes of distinct rows wait for delivery.
    explicit Hub(std::string conninfo, size_t queue_capacity = 10000);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    void add(std::weak_ptr<Subscriber> subscriber);

    // Changes waiting together go out as one batch of at most this many: a group of
    // subscribers reads the changed rows of a table in one statement for the whole batch, not
    // one per change, so that many accounts each changing their own row cost reads in
    // proportion to the accounts, not to accounts times changes.
    static constexpr size_t max_batch = 256;
    std::atomic<long long>& ids() { return ids_; }

private:
    struct Table {
        std::vector<Column> columns;
        std::string columns_json;
    };

    void listen_loop();
    void deliver_loop();
    bool deliver_next();  // false once stopping
    void report_dropped(const std::set<std::pair<std::string, std::string>>& tables);
    void deliver(const std::vector<Change>& changes);
    std::shared_ptr<const Table> table(const Change& change);
    db::Connection* reader();
    bool wait_for_stop(std::chrono::milliseconds d);

    std::string conninfo_;
    std::atomic<long long> ids_{1000};

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    ChangeQueue queue_;
    std::vector<std::weak_ptr<Subscriber>> subscribers_;

    // Delivery thread only.
    std::optional<db::Connection> reader_;
    std::optional<db::Connection> second_reader_;  // takes half of a large batch's reads
    std::map<std::string, std::shared_ptr<const Table>> tables_;
    std::set<std::string> refused_;  // "role table" pairs already logged as unreadable

    int wake_fd_ = -1;
    std::thread listener_, deliverer_;
};

}  // namespace korvana::realtime
