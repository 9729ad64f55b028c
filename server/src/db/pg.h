// libpq in RAII form: connections, results, a pool, and the one way requests reach the
// database — a transaction run as the request's role with its JWT claims set.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace korvana {
struct Config;
}

namespace korvana::db {

// A database error with the server's fields (SQLSTATE, message, detail, hint).
struct Error : std::runtime_error {
    std::string sqlstate, detail, hint;
    Error(std::string message, std::string sqlstate_ = "", std::string detail_ = "",
          std::string hint_ = "")
        : std::runtime_error(std::move(message)),
          sqlstate(std::move(sqlstate_)),
          detail(std::move(detail_)),
          hint(std::move(hint_)) {}
};

class Result {
public:
    Result() = default;
    explicit Result(PGresult* r) : r_(r, PQclear) {}
    PGresult* raw() const { return r_.get(); }
    explicit operator bool() const { return r_ != nullptr; }
    ExecStatusType status() const { return PQresultStatus(r_.get()); }
    bool ok() const {
        auto s = status();
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    int rows() const { return PQntuples(r_.get()); }
    int cols() const { return PQnfields(r_.get()); }
    bool is_null(int row, int col) const { return PQgetisnull(r_.get(), row, col); }
    std::string get(int row, int col) const {
        return std::string(PQgetvalue(r_.get(), row, col), PQgetlength(r_.get(), row, col));
    }
    std::optional<std::string> opt(int row, int col) const {
        if (is_null(row, col)) return std::nullopt;
        return get(row, col);
    }
    // Throws db::Error when the result is an error.
    const Result& check() const;
    Error error() const;

private:
    std::shared_ptr<PGresult> r_;
};

using Params = std::vector<std::optional<std::string>>;

class Connection {
public:
    // Throws db::Error when the server cannot be reached.
    static Connection open(const std::string& conninfo);
    PGconn* raw() const { return c_.get(); }
    bool healthy() const { return c_ && PQstatus(c_.get()) == CONNECTION_OK; }
    // Healthy, and between transactions: ready for the next request.
    bool reusable() const {
        return healthy() && PQtransactionStatus(c_.get()) == PQTRANS_IDLE && PQpipelineStatus(c_.get()) == PQ_PIPELINE_OFF;
    }
    // reusable(), and nothing came from the database while the connection sat idle: one it
    // has ended meanwhile (an idle timeout, a restart, a terminated backend) has its farewell
    // and the end of the stream waiting in the socket, and is found here rather than by the
    // next request. Never blocks.
    bool still_reusable();

    // A statement without parameters (may hold several statements). Throws on error.
    Result exec(const std::string& sql);
    // One statement with text parameters (nullopt = NULL). Throws on error.
    Result exec(const std::string& sql, const Params& params);

    // Names of the statements prepared on this connection by run_as(), by SQL text.
    std::unordered_map<std::string, std::string>& prepared() { return prepared_; }
    // So many statements are prepared that the connection should start afresh.
    bool needs_renewal() const { return prepared_.size() >= 500; }

private:
    std::unique_ptr<PGconn, void (*)(PGconn*)> c_{nullptr, PQfinish};
    std::unordered_map<std::string, std::string> prepared_;
};

// The claims of a request: its role (anon, authenticated, service_role) and the verified
// JWT payload (empty object for anon).
struct Claims {
    std::string role = "anon";
    nlohmann::json jwt = nlohmann::json::object();
    // The payload as text and its "sub", as run_as sends them: worked out once, by make().
    std::string jwt_text = "{}", sub;

    static Claims make(std::string role, nlohmann::json jwt);
};

// Runs `sql` with `params` in one transaction as claims.role, with request.jwt.claims (and
// request.jwt.claim.sub / .role) set for that transaction only, in a single round trip. The
// transaction commits when the statement succeeds and rolls back otherwise (db::Error).
// Statements are prepared once per connection and reused.
Result run_as(Connection& conn, const Claims& claims, const std::string& sql, const Params& params);

// Several run_as() transactions on one connection in one round trip (a pipeline): each its
// own transaction, each with its own result or error (one failing does not touch the
// others). Throws db::Error when the connection breaks; the connection is then useless.
struct Run {
    const Claims* claims;
    const std::string* sql;
    const Params* params;
};
std::vector<std::variant<Result, Error>> run_all_as(Connection& conn, const std::vector<Run>& runs);

// run_as in steps, for a connection driven without blocking: send() puts the whole
// transaction on the wire (in pipeline mode, ending with a sync point), take() reads what has
// arrived (blocking only when asked to) and says whether the sync point came, finish() gives
// the statement's result or throws its error.
class Transaction {
public:
    void send(Connection& conn, const Claims& claims, const std::string& sql, const Params& params);
    bool take(Connection& conn, bool block);
    Result finish(Connection& conn);
    // Whether any statement of the transaction has succeeded so far. When the connection
    // broke before one did, nothing of the transaction was committed (the commit comes after
    // every statement's result) and it may be sent again elsewhere.
    bool any_succeeded() const {
        for (const auto& r : results_)
            if (r.ok()) return true;
        return false;
    }

private:
    const std::string* prepare_[2] = {nullptr, nullptr};  // SQL prepared in this transaction
    std::string names_[2];
    size_t expected_ = 0;
    std::vector<Result> results_;
};

// Blocking pool of open connections; acquire() waits for a free one.
class Pool {
public:
    Pool(std::string conninfo, size_t size);

    class Lease {
    public:
        Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
        Lease(Lease&&) = default;
        ~Lease();
        Connection& operator*() { return *conn_; }
        Connection* operator->() { return conn_.get(); }

    private:
        Pool* pool_;
        std::unique_ptr<Connection> conn_;
    };

    // Throws db::Error when no connection can be opened.
    Lease acquire();

private:
    friend class Lease;
    void release(std::unique_ptr<Connection> conn);

    std::string conninfo_;
    size_t size_;
    size_t open_ = 0;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::mutex mutex_;
    std::condition_variable cv_;
};

// The role the server logs in as for requests (member of anon, authenticated, service_role).
inline constexpr const char* login_role = "korvana_authenticator";

// Connection strings: --database-url as given, or the embedded cluster's socket.
std::string admin_conninfo(const Config& config);
std::string request_conninfo(const Config& config);

// Quotes an SQL identifier ("a""b").
std::string quote_ident(std::string_view name);

}  // namespace korvana::db
