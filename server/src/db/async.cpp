#include "db/async.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

namespace korvana::db {
namespace net = boost::asio;

namespace {

struct Job {
    std::string caller;
    Claims claims;
    std::string sql;
    Params params;
    AsyncPool::Done done;
    bool retried = false;  // sent again once after its connection broke unused
};

// An open connection, and the job it serves while it is busy.
struct Slot {
    Connection conn;
    net::posix::stream_descriptor socket;  // a duplicate of the connection's socket, for waiting
    Transaction transaction;
    Job job;
    // TLS or GSS: a read may leave whole records in the socket (see receive()).
    bool encrypted;

    Slot(Connection c, net::io_context& io)
        : conn(std::move(c)), socket(io), encrypted(PQsslInUse(conn.raw()) || PQgssEncInUse(conn.raw())) {}
};

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

struct AsyncPool::Impl : std::enable_shared_from_this<Impl> {
    net::io_context& io;
    std::string conninfo;
    size_t size;
    size_t share;  // connections one caller may hold busy
    net::thread_pool& opener;
    bool alive = true;
    size_t open = 0, opening = 0;
    std::vector<std::shared_ptr<Slot>> idle;

    // Requests wait per caller; callers with waiting requests take turns, and one that holds
    // its share is passed over until one of its requests ends. So a caller's slow requests
    // (a costly filter, many at once) hold at most its share of the connections, and the
    // others' requests go past its queue.
    struct Caller {
        size_t busy = 0;
        std::deque<Job> waiting;
    };
    std::unordered_map<std::string, Caller> callers;
    std::deque<std::string> turns;  // callers with waiting requests, each once

    Impl(net::io_context& io_, std::string conninfo_, size_t size_, net::thread_pool& opener_, size_t share_)
        : io(io_),
          conninfo(std::move(conninfo_)),
          size(size_),
          share(std::clamp<size_t>(share_ ? share_ : size_ / 2, 1, size_)),
          opener(opener_) {}

    // The next request whose caller is below its share, counted as busy; or none.
    std::optional<Job> next_job() {
        for (size_t tries = turns.size(); tries > 0; --tries) {
            std::string name = std::move(turns.front());
            turns.pop_front();
            Caller& c = callers[name];
            if (c.busy >= share) {
                turns.push_back(std::move(name));
                continue;
            }
            Job job = std::move(c.waiting.front());
            c.waiting.pop_front();
            ++c.busy;
            if (!c.waiting.empty()) turns.push_back(std::move(name));
            return job;
        }
        return std::nullopt;
    }

    // Requests that could start now if there were connections for them.
    size_t startable() const {
        size_t n = 0;
        for (const auto& name : turns) {
            const Caller& c = callers.at(name);
            if (c.busy < share) n += std::min(c.waiting.size(), share - c.busy);
        }
        return n;
    }

    void finished(const std::string& caller) {
        auto it = callers.find(caller);
        if (it == callers.end()) return;
        if (it->second.busy > 0) --it->second.busy;
        if (it->second.busy == 0 && it->second.waiting.empty()) callers.erase(it);
    }

    void pump() {
        while (!idle.empty()) {
            // A connection the database ended while it sat idle is dropped before a request
            // is put on it; one to replace it is opened below.
            if (!idle.back()->conn.still_reusable()) {
                drop(idle.back());
                idle.pop_back();
                continue;
            }
            auto job = next_job();
            if (!job) break;
            auto slot = std::move(idle.back());
            idle.pop_back();
            slot->job = std::move(*job);
            start(std::move(slot));
        }
        while (startable() > opening && open + opening < size) {
            ++opening;
            net::post(opener, [self = shared_from_this()] {
                try {
                    auto conn = std::make_shared<Connection>(Connection::open(self->conninfo));
                    net::post(self->io, [self, conn] { self->opened(std::move(*conn)); });
                } catch (const Error& e) {
                    net::post(self->io, [self, e] { self->failed_to_open(e); });
                }
            });
        }
    }

    void opened(Connection conn) {
        --opening;
        if (!alive) return;
        auto slot = std::make_shared<Slot>(std::move(conn), io);
        int fd = ::dup(PQsocket(slot->conn.raw()));
        if (fd < 0 || PQsetnonblocking(slot->conn.raw(), 1) != 0) {
            if (fd >= 0) ::close(fd);
            return failed_to_open(Error("cannot drive the database connection", "08006"));
        }
        slot->socket.assign(fd);
        ++open;
        idle.push_back(std::move(slot));
        pump();
    }

    // With no connection open or on its way, nothing would ever serve the waiting requests.
    void failed_to_open(const Error& e) {
        --opening;
        if (!alive) return;
        std::fprintf(stderr, "error: opening a database connection: %s\n", e.what());
        if (open == 0 && opening == 0) {
            std::vector<Job> jobs;
            for (auto& [name, c] : callers) {
                for (auto& job : c.waiting) jobs.push_back(std::move(job));
                c.waiting.clear();
            }
            turns.clear();
            std::erase_if(callers, [](const auto& entry) { return entry.second.busy == 0; });
            for (auto& job : jobs) job.done(Result(), e);
        }
    }

    void start(std::shared_ptr<Slot> slot) {
        try {
            slot->transaction = Transaction();
            slot->transaction.send(slot->conn, slot->job.claims, slot->job.sql, slot->job.params);
        } catch (const Error& e) {
            return end(std::move(slot), Result(), e);
        }
        flush(std::move(slot));
    }

    void flush(std::shared_ptr<Slot> slot) {
        switch (PQflush(slot->conn.raw())) {
            case 0: return receive(std::move(slot));
            case 1: {
                auto* s = slot.get();
                s->socket.async_wait(net::posix::stream_descriptor::wait_write,
                                     [self = shared_from_this(), slot = std::move(slot)](boost::system::error_code ec) {
                                         if (ec) return self->end(slot, Result(), Error("database connection lost", "08006"));
                                         self->flush(slot);
                                     });
                return;
            }
            default: {
                Error e(PQerrorMessage(slot->conn.raw()), "08006");
                return end(std::move(slot), Result(), std::move(e));
            }
        }
    }

    void receive(std::shared_ptr<Slot> slot) {
        try {
            if (slot->transaction.take(slot->conn, false)) {
                Result result = slot->transaction.finish(slot->conn);
                return end(std::move(slot), std::move(result), std::nullopt);
            }
        } catch (const Error& e) {
            return end(std::move(slot), Result(), e);
        }
        // The reactor is edge-triggered: it reports data that arrives, not data that waits.
        // On a plain connection take() has just read the socket empty; on an encrypted one
        // libpq may have read one record of several, and the rest is taken now.
        if (slot->encrypted && readable_now(slot->socket.native_handle())) {
            return net::post(io, [self = shared_from_this(), slot = std::move(slot)] { self->receive(slot); });
        }
        auto* s = slot.get();
        s->socket.async_wait(net::posix::stream_descriptor::wait_read,
                             [self = shared_from_this(), slot = std::move(slot)](boost::system::error_code ec) {
                                 if (ec) return self->end(slot, Result(), Error("database connection lost", "08006"));
                                 self->receive(slot);
                             });
    }

    void drop(const std::shared_ptr<Slot>& slot) {
        --open;
        boost::system::error_code ignored;
        slot->socket.close(ignored);
    }

    void end(std::shared_ptr<Slot> slot, Result result, std::optional<Error> error) {
        Job job = std::move(slot->job);
        slot->job = Job();
        finished(job.caller);
        const bool broke_unused = error && !slot->conn.healthy() && !slot->transaction.any_succeeded();
        if (alive && slot->conn.reusable() && !slot->conn.needs_renewal()) {
            idle.push_back(std::move(slot));
        } else {
            drop(slot);  // broken, mid-transaction or full of prepared statements: a new one replaces it
        }
        if (alive && broke_unused && !job.retried) {
            // The connection was lost before the database ran anything of the transaction
            // (ended between requests, just as this one went out): once more, on another.
            job.retried = true;
            auto& c = callers[job.caller];
            if (c.waiting.empty()) turns.push_front(job.caller);
            c.waiting.push_front(std::move(job));
            return pump();
        }
        try {
            job.done(std::move(result), std::move(error));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: answering a request: %s\n", e.what());
        }
        if (alive) pump();
    }
};

AsyncPool::AsyncPool(net::io_context& io, std::string conninfo, size_t size, net::thread_pool& opener, size_t share)
    : impl_(std::make_shared<Impl>(io, std::move(conninfo), std::max<size_t>(1, size), opener, share)) {}

AsyncPool::~AsyncPool() {
    impl_->alive = false;
    impl_->callers.clear();
    impl_->turns.clear();
    for (auto& slot : impl_->idle) {
        boost::system::error_code ignored;
        slot->socket.close(ignored);
    }
    impl_->idle.clear();
}

void AsyncPool::run_as(std::string caller, Claims claims, std::string sql, Params params, Done done) {
    auto& c = impl_->callers[caller];
    if (c.waiting.empty()) impl_->turns.push_back(caller);
    c.waiting.push_back(Job{std::move(caller), std::move(claims), std::move(sql), std::move(params), std::move(done)});
    impl_->pump();
}

}  // namespace korvana::db
