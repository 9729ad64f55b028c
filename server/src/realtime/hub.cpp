#include "realtime/hub.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "auth/jwt.h"

namespace korvana::realtime {

namespace {

template <typename... Args>
void log(const char* format, Args... args) {
    std::fprintf(stderr, "realtime: ");
    std::fprintf(stderr, format, args...);
    std::fputc('\n', stderr);
}

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace {

const Column* find_column(const std::vector<Column>& columns, std::string_view name) {
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const Column& c) { return c.name == name; });
    return it == columns.end() ? nullptr : &*it;
}

// Whether the condition holds for `values`; nullopt when it names a column not among them.
std::optional<bool> evaluate(const Condition& c,
                             const std::map<std::string, std::optional<std::string>>& values,
                             const std::vector<Column>& columns) {
    auto value = values.find(c.column);
    const Column* column = find_column(columns, c.column);
    if (value == values.end() || !column) return std::nullopt;
    return condition_holds(c, value->second, column->type);
}

}  // namespace

std::vector<long long> matching_ids(const Target& target,
                                    const std::map<std::string, std::optional<std::string>>& values,
                                    const std::vector<Column>& columns, Operation operation) {
    std::vector<long long> ids;
    for (const auto& [id, filter] : target.listeners) {
        if (operation == Operation::del && filter.conditions.empty()) continue;
        bool holds = std::all_of(
            filter.conditions.begin(), filter.conditions.end(), [&](const Condition& c) {
                if (operation == Operation::del && c.comparison != Comparison::eq &&
                    c.comparison != Comparison::in)
                    return false;
                return evaluate(c, values, columns).value_or(false);
            });
        if (holds) ids.push_back(id);
    }
    return ids;
}

Hub::Hub(std::string conninfo, size_t queue_capacity)
    : conninfo_(std::move(conninfo)), queue_(queue_capacity) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listener_ = std::thread([this] { listen_loop(); });
    deliverer_ = std::thread([this] { deliver_loop(); });
}

Hub::~Hub() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    listener_.join();
    deliverer_.join();
    close(wake_fd_);
}

void Hub::add(std::weak_ptr<Subscriber> subscriber) {
    std::lock_guard lock(mutex_);
    subscribers_.push_back(std::move(subscriber));
}

bool Hub::wait_for_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, d, [&] { return stopping_; });
}

// One connection LISTENs; when it is lost it is opened again with a growing pause, and
// delivery resumes for every subscriber once it is back (changes made meanwhile are not
// announced: the pages fetch the row again when they need to).
void Hub::listen_loop() {
    auto backoff = std::chrono::milliseconds(100);
    bool lost = false;
    bool dropping = false;  // logged once per burst
    while (true) {
        try {
            auto conn = db::Connection::open(conninfo_);
            conn.exec("LISTEN " + db::quote_ident(notify_channel));
            if (lost) log("listening to the database again");
            lost = false;
            backoff = std::chrono::milliseconds(100);
            {
                // Table shapes may have changed while we were away.
                std::lock_guard lock(mutex_);
                queue_.push(Notification{std::nullopt, true});
            }
            cv_.notify_all();
            PGconn* c = conn.raw();
            while (true) {
                pollfd fds[2] = {{PQsocket(c), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0 && errno != EINTR) throw db::Error("poll failed");
                if (fds[1].revents) return;
                if (!PQconsumeInput(c)) throw db::Error(PQerrorMessage(c));
                std::vector<Notification> received;
                while (PGnotify* n = PQnotifies(c)) {
                    // Any role may NOTIFY on this channel: what is not one of ours is
                    // dropped here.
                    std::optional<Notification> parsed;
                    try {
                        parsed = parse_notification(n->extra);
                    } catch (const std::exception& e) {
                        log("ignoring a notification that could not be read: %s", e.what());
                    }
                    PQfreemem(n);
                    if (!parsed) continue;
                    if (parsed->change)
                        parsed->change->commit_timestamp = iso_timestamp_ms(now_ms());
                    received.push_back(std::move(*parsed));
                }
                if (PQstatus(c) != CONNECTION_OK) throw db::Error(PQerrorMessage(c));
                if (received.empty()) continue;
                size_t dropped = 0;
                {
                    std::lock_guard lock(mutex_);
                    for (auto& n : received)
                        dropped += queue_.push(std::move(n)) == ChangeQueue::Pushed::dropped;
                }
                cv_.notify_all();
                if (dropped && !dropping) log("changes arrive faster than they can be delivered: dropping some");
                dropping = dropped > 0;
            }
        } catch (const std::exception& e) {
            // The database went away, or something unforeseen: listen again after a pause,
            // never let the exception end the thread (and with it the process).
            std::string why = e.what();
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            log("%s the database: %s; retrying in %lld ms",
                lost ? "still cannot reach" : "lost the connection to", why.c_str(),
                static_cast<long long>(backoff.count()));
            lost = true;
            if (wait_for_stop(backoff)) return;
            backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
        }
    }
}

void Hub::deliver_loop() {
    while (true) {
        try {
            if (!deliver_next()) return;
        } catch (const std::exception& e) {
            log("a change was not delivered: %s", e.what());
        }
    }
}

bool Hub::deliver_next() {
    Notification n;
    std::set<std::pair<std::string, std::string>> dropped;
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return false;
        n = std::move(*queue_.pop());
        dropped = queue_.take_dropped();
    }
    if (!dropped.empty()) report_dropped(dropped);
    if (n.ddl) tables_.clear();
    if (!n.change) return true;
    {
        // A reading connection broken since its last use (the database restarted) is only
        // noticed when used: open a new one and try once more.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                deliver(*n.change);
                break;
            } catch (const std::exception& e) {
                if (attempt == 0 && reader_ && !reader_->healthy()) continue;
                log("change of %s.%s not delivered: %s", n.change->schema.c_str(),
                    n.change->table.c_str(), e.what());
                break;
            }
        }
    }
    return true;
}

void Hub::report_dropped(const std::set<std::pair<std::string, std::string>>& tables) {
    std::vector<std::shared_ptr<Subscriber>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : subscribers_)
            if (auto s = weak.lock()) all.push_back(std::move(s));
    }
    for (const auto& s : all) s->overflowed(tables);
}

db::Connection* Hub::reader() {
    if (reader_ && !reader_->healthy()) reader_.reset();
    if (!reader_) reader_.emplace(db::Connection::open(conninfo_));
    return &*reader_;
}

std::shared_ptr<const Hub::Table> Hub::table(const Change& change) {
    auto name = db::quote_ident(change.schema) + "." + db::quote_ident(change.table);
    if (auto it = tables_.find(name); it != tables_.end()) return it->second;
    auto r = reader()->exec(
        "SELECT a.attname, t.typname FROM pg_catalog.pg_attribute a "
        "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
        "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped "
        "ORDER BY a.attnum",
        {name});
    if (r.rows() == 0) return nullptr;
    auto t = std::make_shared<Table>();
    for (int i = 0; i < r.rows(); ++i) t->columns.push_back({r.get(i, 0), r.get(i, 1)});
    t->columns_json = columns_json(t->columns);
    tables_[name] = t;
    return t;
}

void Hub::deliver(const Change& change) {
    auto now = jwt::now_unix();
    std::vector<std::pair<std::shared_ptr<Subscriber>, std::vector<Target>>> audience;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(subscribers_, [](const auto& s) { return s.expired(); });
        for (const auto& weak : subscribers_)
            if (auto s = weak.lock()) {
                auto targets = s->targets(change, now);
                if (!targets.empty()) audience.emplace_back(std::move(s), std::move(targets));
            }
    }
    if (audience.empty()) return;
    auto table = this->table(change);
    if (!table) return;
    // Listeners whose filter rules the row out by its key need no read: most channels follow
    // one row of their own.
    std::map<std::string, std::optional<std::string>> key_values(change.key.begin(),
                                                                 change.key.end());
    for (auto& [subscriber, targets] : audience) {
        for (auto& t : targets)
            std::erase_if(t.listeners, [&](const auto& listener) {
                const auto& conditions = listener.second.conditions;
                return std::any_of(conditions.begin(), conditions.end(), [&](const Condition& c) {
                    return evaluate(c, key_values, table->columns) == false;
                });
            });
        std::erase_if(targets, [](const Target& t) { return t.listeners.empty(); });
    }

    if (change.operation == Operation::del) {
        for (auto& [subscriber, targets] : audience)
            for (const auto& t : targets)
                if (auto ids = matching_ids(t, key_values, table->columns, change.operation);
                    !ids.empty())
                    subscriber->send(
                        change_frame(t.topic, ids, change, table->columns_json, nullptr));
        return;
    }

    // Channels that read as the same claims see the same row: read it once per group.
    std::map<std::string, std::vector<std::pair<Subscriber*, const Target*>>> groups;
    for (auto& [subscriber, targets] : audience)
        for (const auto& t : targets) groups[t.identity->key].emplace_back(subscriber.get(), &t);

    db::Params key;
    for (const auto& [name, value] : change.key) key.push_back(value);
    for (const auto& [_, members] : groups) {
        const Identity& identity = *members.front().second->identity;
        std::set<std::string> wanted;
        for (const auto& [s, t] : members)
            for (const auto& [id, filter] : t->listeners)
                for (const auto& c : filter.conditions)
                    if (find_column(table->columns, c.column)) wanted.insert(c.column);
        std::vector<std::string> extra(wanted.begin(), wanted.end());
        db::Result r;
        try {
            r = db::run_as(*reader(), identity.claims, row_query(change, table->columns, extra),
                           key);
        } catch (const db::Error& e) {
            if (reader_ && !reader_->healthy()) throw;  // the database went away: drop the change
            // Not readable as this role (grants): nothing to deliver; say so once.
            if (refused_.insert(identity.claims.role + " " + change.schema + "." + change.table)
                    .second)
                log("%s cannot read %s.%s: %s", identity.claims.role.c_str(), change.schema.c_str(),
                    change.table.c_str(), e.what());
            continue;
        }
        if (r.rows() != 1) continue;  // row-level security hid it, or it is gone
        // The row's values are read in place from the result; the record is their one copy.
        const int fields = static_cast<int>(std::max<size_t>(table->columns.size(), 1));
        std::vector<std::optional<std::string_view>> row;
        for (int i = 0; i < static_cast<int>(table->columns.size()); ++i)
            row.push_back(r.is_null(0, i) ? std::nullopt
                                          : std::optional<std::string_view>(
                                                std::in_place, PQgetvalue(r.raw(), 0, i),
                                                static_cast<size_t>(PQgetlength(r.raw(), 0, i))));
        auto record = std::make_shared<const std::string>(record_json(table->columns, row));
        std::map<std::string, std::optional<std::string>> values;
        for (size_t i = 0; i < extra.size(); ++i)
            values[extra[i]] = r.opt(0, fields + static_cast<int>(i));
        for (const auto& [subscriber, target] : members)
            if (auto ids = matching_ids(*target, values, table->columns, change.operation);
                !ids.empty())
                subscriber->send(
                    change_frame(target->topic, ids, change, table->columns_json, record));
    }
}

}  // namespace korvana::realtime
