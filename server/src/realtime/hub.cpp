#include "realtime/hub.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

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
                if (dropped && !dropping)
                    log("changes arrive faster than they can be delivered: dropping some");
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
    std::vector<Change> batch;
    bool ddl = false;
    std::set<std::pair<std::string, std::string>> dropped;
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return false;
        // What waits goes out together. A notice of changed table definitions ends the batch:
        // the changes before it are read with the shapes known before it.
        while (batch.size() < max_batch) {
            auto n = queue_.pop();
            if (!n) break;
            if (n->change) batch.push_back(std::move(*n->change));
            if (n->ddl) {
                ddl = true;
                break;
            }
        }
        dropped = queue_.take_dropped();
    }
    if (!dropped.empty()) report_dropped(dropped);
    // A reading connection broken since its last use (the database restarted) is only
    // noticed when used: open a new one and try once more. Nothing is sent before every read
    // of the batch has succeeded, so a second try sends nothing twice.
    for (int attempt = 0; attempt < 2 && !batch.empty(); ++attempt) {
        try {
            deliver(batch);
            break;
        } catch (const std::exception& e) {
            if (attempt == 0 && (!reader_ || !reader_->healthy())) continue;
            log("%zu change(s) of %s.%s and others not delivered: %s", batch.size(),
                batch.front().schema.c_str(), batch.front().table.c_str(), e.what());
            break;
        }
    }
    if (ddl) tables_.clear();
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

namespace {

using KeyText = std::vector<std::string>;

// The key of a change as text values, or nullopt when a part is NULL (no row has it).
std::optional<KeyText> key_text(const Change& change) {
    KeyText out;
    for (const auto& [name, value] : change.key) {
        if (!value) return std::nullopt;
        out.push_back(*value);
    }
    return out;
}

// One statement's worth of rows: the next power of two (so that few statement texts are
// prepared), at most Hub::max_batch.
size_t rows_for(size_t keys) {
    size_t n = 1;
    while (n < keys && n < Hub::max_batch) n *= 2;
    return n;
}

}  // namespace

void Hub::deliver(const std::vector<Change>& changes) {
    auto now = jwt::now_unix();
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(subscribers_, [](const auto& s) { return s.expired(); });
        for (const auto& weak : subscribers_)
            if (auto s = weak.lock()) subscribers.push_back(std::move(s));
    }

    // What a subscriber listens to depends only on the table and the operation: it is asked
    // once per kind of change in the batch, not once per change.
    struct Listener {
        Subscriber* subscriber;
        std::vector<Target> targets;
    };
    struct Kind {
        const Change* sample;
        std::vector<Listener> listeners;
        std::shared_ptr<const Table> table;
    };
    std::map<std::tuple<std::string, std::string, Operation>, Kind> kinds;
    std::vector<Kind*> kind_of(changes.size());
    for (size_t i = 0; i < changes.size(); ++i) {
        const Change& change = changes[i];
        auto [it, fresh] = kinds.try_emplace({change.schema, change.table, change.operation});
        Kind& kind = it->second;
        kind_of[i] = &kind;
        if (!fresh) continue;
        kind.sample = &change;
        for (const auto& s : subscribers) {
            auto targets = s->targets(change, now);
            if (!targets.empty()) kind.listeners.push_back({s.get(), std::move(targets)});
        }
        if (!kind.listeners.empty()) kind.table = table(change);
    }

    // The reads: one per group of subscribers that read alike and table, over the rows of
    // that table the batch changed that any of the group may want.
    struct Member {
        Subscriber* subscriber;
        const Target* target;
        Operation operation;
        bool any_key;  // a listener whose filter does not name the key: every changed row may match
    };
    struct Read {
        std::shared_ptr<const Identity> identity;
        const Change* sample = nullptr;  // schema, table and key columns
        std::shared_ptr<const Table> table;
        std::set<std::string> extra;  // columns that filters compare
        std::vector<Member> members;
        bool any_key = false;
        std::vector<KeyText> keys;
        std::set<KeyText> wanted;
        bool failed = false;
        std::vector<db::Result> results;
        std::map<KeyText, std::pair<size_t, int>> found;  // key -> result, row
    };
    auto table_id = [](const Change& c) {
        std::string id = c.schema + '\0' + c.table;
        for (const auto& [name, value] : c.key) id += '\0' + name;
        return id;
    };
    std::map<std::string, Read> reads;
    std::map<Kind*, std::vector<std::pair<Read*, size_t>>> members_of;  // kind -> read, member
    for (auto& [_, kind] : kinds) {
        if (!kind.table || kind.sample->operation == Operation::del) continue;
        const auto& key = kind.sample->key;
        auto on_key = [&](const Condition& c) {
            return std::any_of(key.begin(), key.end(),
                               [&](const auto& k) { return k.first == c.column; });
        };
        for (const auto& listener : kind.listeners)
            for (const auto& t : listener.targets) {
                Read& r = reads[t.identity->key + '\0' + table_id(*kind.sample)];
                if (!r.sample) {
                    r.identity = t.identity;
                    r.sample = kind.sample;
                    r.table = kind.table;
                }
                bool any_key =
                    std::any_of(t.listeners.begin(), t.listeners.end(), [&](const auto& l) {
                        return std::none_of(l.second.conditions.begin(), l.second.conditions.end(),
                                            on_key);
                    });
                r.any_key = r.any_key || any_key;
                members_of[&kind].emplace_back(&r, r.members.size());
                r.members.push_back({listener.subscriber, &t, kind.sample->operation, any_key});
                for (const auto& [id, filter] : t.listeners)
                    for (const auto& c : filter.conditions)
                        if (find_column(r.table->columns, c.column)) r.extra.insert(c.column);
            }
    }
    // Keys: every changed row of the table for a read with a listener that may want any; for
    // the others (channels that follow rows named by key) the rows their filters name.
    std::map<std::string, std::vector<KeyText>> table_keys;
    std::map<std::string, std::set<KeyText>> table_seen;
    std::map<std::pair<std::string, KeyText>, std::vector<size_t>>
        changes_of;  // table, key -> changes
    for (size_t i = 0; i < changes.size(); ++i) {
        Kind& kind = *kind_of[i];
        if (!kind.table || changes[i].operation == Operation::del) continue;
        auto key = key_text(changes[i]);
        if (!key) continue;
        const std::string id = table_id(changes[i]);
        changes_of[{id, *key}].push_back(i);
        if (table_seen[id].insert(*key).second) table_keys[id].push_back(*key);
        std::map<std::string, std::optional<std::string>> key_values(changes[i].key.begin(),
                                                                     changes[i].key.end());
        for (const auto& [read, m] : members_of[&kind]) {
            const Member& member = read->members[m];
            if (member.any_key || read->any_key) continue;
            bool wants = std::any_of(
                member.target->listeners.begin(), member.target->listeners.end(),
                [&](const auto& l) {
                    const auto& conditions = l.second.conditions;
                    return std::none_of(
                        conditions.begin(), conditions.end(), [&](const Condition& c) {
                            return evaluate(c, key_values, kind.table->columns) == false;
                        });
                });
            if (wants && read->wanted.insert(*key).second) read->keys.push_back(*key);
        }
    }
    for (auto& [_, r] : reads)
        if (r.any_key) r.keys = table_keys[table_id(*r.sample)];

    // Every read of the batch goes out in one round trip, each as its group's claims.
    struct Chunk {
        Read* read;
        std::string sql;
        db::Params params;
        size_t fields;  // result columns before the key
        size_t key_columns;
    };
    std::vector<Chunk> chunks;
    for (auto& [_, r] : reads) {
        std::vector<std::string> extra(r.extra.begin(), r.extra.end()), key_columns;
        for (const auto& [name, value] : r.sample->key) key_columns.push_back(name);
        const size_t fields = std::max<size_t>(r.table->columns.size(), 1) + extra.size();
        for (size_t from = 0; from < r.keys.size(); from += max_batch) {
            const size_t count = std::min(max_batch, r.keys.size() - from);
            const size_t rows = rows_for(count);
            Chunk chunk{&r,
                        rows_query(r.sample->schema, r.sample->table, r.table->columns, extra,
                                   key_columns, rows),
                        {},
                        fields,
                        key_columns.size()};
            for (size_t k = 0; k < rows; ++k)
                for (const auto& v : r.keys[from + std::min(k, count - 1)])
                    chunk.params.push_back(v);
            chunks.push_back(std::move(chunk));
        }
    }
    std::vector<db::Run> runs;
    runs.reserve(chunks.size());
    for (const auto& chunk : chunks)
        runs.push_back({&chunk.read->identity->claims, &chunk.sql, &chunk.params});
    std::vector<std::variant<db::Result, db::Error>> outcomes;
    if (runs.size() >= 32) {
        // Many reads: half of them on a second connection at the same time, so that the
        // database works on them on two cores.
        const size_t half = runs.size() / 2;
        std::vector<db::Run> first(runs.begin(), runs.begin() + static_cast<long>(half));
        std::vector<db::Run> second(runs.begin() + static_cast<long>(half), runs.end());
        try {
            if (second_reader_ && !second_reader_->healthy()) second_reader_.reset();
            if (!second_reader_) second_reader_.emplace(db::Connection::open(conninfo_));
            auto other = std::async(std::launch::async,
                                    [&] { return db::run_all_as(*second_reader_, second); });
            std::exception_ptr failed;
            try {
                outcomes = db::run_all_as(*reader(), first);
            } catch (...) {
                failed = std::current_exception();
            }
            auto rest = other.get();
            if (failed) std::rethrow_exception(failed);
            for (auto& o : rest) outcomes.push_back(std::move(o));
        } catch (...) {
            // Left in the middle of a pipeline: new ones are opened when needed.
            reader_.reset();
            second_reader_.reset();
            throw;
        }
    } else if (!runs.empty()) {
        try {
            outcomes = db::run_all_as(*reader(), runs);
        } catch (...) {
            reader_.reset();  // left in the middle of a pipeline: a new one is opened when needed
            throw;
        }
    }
    for (size_t i = 0; i < chunks.size(); ++i) {
        Read& r = *chunks[i].read;
        if (auto* e = std::get_if<db::Error>(&outcomes[i])) {
            // Not readable as this role (grants): nothing to deliver; say so once.
            if (!r.failed && refused_
                                 .insert(r.identity->claims.role + " " + r.sample->schema + "." +
                                         r.sample->table)
                                 .second)
                log("%s cannot read %s.%s: %s", r.identity->claims.role.c_str(),
                    r.sample->schema.c_str(), r.sample->table.c_str(), e->what());
            r.failed = true;
            continue;
        }
        r.results.push_back(std::move(std::get<db::Result>(outcomes[i])));
        const db::Result& res = r.results.back();
        for (int row = 0; row < res.rows(); ++row) {
            KeyText key;
            for (size_t c = 0; c < chunks[i].key_columns; ++c)
                key.push_back(res.get(row, static_cast<int>(chunks[i].fields + c)));
            r.found.emplace(std::move(key), std::make_pair(r.results.size() - 1, row));
        }
    }

    // The frames: for each row a group could read, to the group's listeners that match it;
    // then sent in the order of the changes.
    struct Frame {
        size_t change;
        Subscriber* subscriber;
        Outgoing frame;
    };
    std::vector<Frame> frames;
    for (auto& [_, r] : reads) {
        if (r.failed) continue;
        const auto& columns = r.table->columns;
        for (const auto& [key, at] : r.found) {
            auto which = changes_of.find({table_id(*r.sample), key});
            if (which == changes_of.end()) continue;
            const db::Result& res = r.results[at.first];
            const int row = at.second;
            // The row's values are read in place from the result; the record is their one copy.
            std::vector<std::optional<std::string_view>> values;
            values.reserve(columns.size());
            for (int c = 0; c < static_cast<int>(columns.size()); ++c)
                values.push_back(res.is_null(row, c)
                                     ? std::nullopt
                                     : std::optional<std::string_view>(
                                           std::in_place, PQgetvalue(res.raw(), row, c),
                                           static_cast<size_t>(PQgetlength(res.raw(), row, c))));
            auto record = std::make_shared<const std::string>(record_json(columns, values));
            std::map<std::string, std::optional<std::string>> compared;
            int column = static_cast<int>(std::max<size_t>(columns.size(), 1));
            for (const auto& name : r.extra) compared[name] = res.opt(row, column++);
            for (size_t i : which->second)
                for (const auto& member : r.members) {
                    if (member.operation != changes[i].operation) continue;
                    auto ids =
                        matching_ids(*member.target, compared, columns, changes[i].operation);
                    if (ids.empty()) continue;
                    frames.push_back({i, member.subscriber,
                                      change_frame(member.target->topic, ids, changes[i],
                                                   r.table->columns_json, record)});
                }
        }
    }
    // A deleted row is gone: its listeners are found by its key alone.
    for (size_t i = 0; i < changes.size(); ++i) {
        const Kind& kind = *kind_of[i];
        if (changes[i].operation != Operation::del || !kind.table) continue;
        std::map<std::string, std::optional<std::string>> key_values(changes[i].key.begin(),
                                                                     changes[i].key.end());
        for (const auto& listener : kind.listeners)
            for (const auto& t : listener.targets)
                if (auto ids = matching_ids(t, key_values, kind.table->columns, Operation::del);
                    !ids.empty())
                    frames.push_back({i, listener.subscriber,
                                      change_frame(t.topic, ids, changes[i],
                                                   kind.table->columns_json, nullptr)});
    }
    std::stable_sort(frames.begin(), frames.end(),
                     [](const Frame& a, const Frame& b) { return a.change < b.change; });
    for (auto& f : frames) f.subscriber->send(std::move(f.frame));
}

}  // namespace korvana::realtime
