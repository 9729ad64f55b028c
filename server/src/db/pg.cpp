#include "db/pg.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "config.h"

namespace korvana::db {
namespace {

std::string field(const PGresult* r, int code) {
    const char* v = PQresultErrorField(r, code);
    return v ? v : "";
}

std::string conn_message(PGconn* c) {
    std::string m = c ? PQerrorMessage(c) : "out of memory";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}

std::string conninfo_value(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

Error Result::error() const {
    if (!r_) return Error("no result from the database", "08006");
    std::string message = field(r_.get(), PG_DIAG_MESSAGE_PRIMARY);
    if (message.empty()) message = PQresultErrorMessage(r_.get());
    return Error(message, field(r_.get(), PG_DIAG_SQLSTATE), field(r_.get(), PG_DIAG_MESSAGE_DETAIL),
                 field(r_.get(), PG_DIAG_MESSAGE_HINT));
}

const Result& Result::check() const {
    if (!r_ || !ok()) throw error();
    return *this;
}

Connection Connection::open(const std::string& conninfo) {
    Connection conn;
    conn.c_.reset(PQconnectdb(conninfo.c_str()));
    if (!conn.healthy()) throw Error(conn_message(conn.c_.get()), "08001");
    return conn;
}

bool Connection::still_reusable() {
    if (!reusable()) return false;
    pollfd p{PQsocket(c_.get()), POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready == 0) return true;  // nothing arrived: the usual case
    if (ready < 0) return errno == EINTR;
    // Something arrived unasked. On a connection that runs only requests' transactions that
    // is the database's farewell (the FATAL error of a terminated or timed-out session, which
    // libpq takes for a notice while idle) ahead of the end of the stream, or at best a stray
    // notice: either way a fresh connection is the safe choice.
    return false;
}

Result Connection::exec(const std::string& sql) {
    Result r(PQexec(c_.get(), sql.c_str()));
    if (!r) throw Error(conn_message(c_.get()), "08006");
    r.check();
    return r;
}

Result Connection::exec(const std::string& sql, const Params& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    Result r(PQexecParams(c_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                          values.data(), nullptr, nullptr, 0));
    if (!r) throw Error(conn_message(c_.get()), "08006");
    r.check();
    return r;
}

Claims Claims::make(std::string role, nlohmann::json jwt) {
    Claims c;
    c.role = std::move(role);
    c.jwt = std::move(jwt);
    c.jwt_text = c.jwt.dump();
    if (auto it = c.jwt.find("sub"); it != c.jwt.end() && it->is_string()) c.sub = it->get<std::string>();
    return c;
}

namespace {

const std::string& setup_sql() {
    static const std::string sql =
        "select set_config('role', $1, true), set_config('request.jwt.claims', $2, true), "
        "set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true)";
    return sql;
}

[[noreturn]] void broken(PGconn* c) { throw Error(conn_message(c), "08006"); }

}  // namespace

void Transaction::send(Connection& conn, const Claims& claims, const std::string& sql, const Params& params) {
    PGconn* c = conn.raw();
    auto& prepared = conn.prepared();
    const char* setup_values[3] = {claims.role.c_str(), claims.jwt_text.c_str(), claims.sub.c_str()};
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);

    // Statements not yet prepared on this connection are prepared in the same pipeline.
    const std::string* sqls[2] = {&setup_sql(), &sql};
    const int counts[2] = {3, static_cast<int>(params.size())};
    size_t next = prepared.size();  // names k0, k1, ... in the order they were prepared
    for (int i = 0; i < 2; ++i) {
        auto it = prepared.find(*sqls[i]);
        if (it != prepared.end()) {
            names_[i] = it->second;
        } else {
            names_[i] = "k" + std::to_string(next++);
            prepare_[i] = sqls[i];
        }
    }
    expected_ = 2 + (prepare_[0] ? 1 : 0) + (prepare_[1] ? 1 : 0);
    results_.reserve(expected_);

    // Everything runs between one pair of sync points, so it forms one implicit transaction:
    // the settings are local to it, and an error rolls everything back. One round trip.
    if (!PQenterPipelineMode(c)) broken(c);
    for (int i = 0; i < 2; ++i) {
        if (prepare_[i] && !PQsendPrepare(c, names_[i].c_str(), sqls[i]->c_str(), counts[i], nullptr)) broken(c);
    }
    if (!PQsendQueryPrepared(c, names_[0].c_str(), 3, setup_values, nullptr, nullptr, 0) ||
        !PQsendQueryPrepared(c, names_[1].c_str(), counts[1], values.data(), nullptr, nullptr, 0) ||
        !PQpipelineSync(c)) {
        broken(c);
    }
}

bool Transaction::take(Connection& conn, bool block) {
    PGconn* c = conn.raw();
    for (;;) {
        // Without blocking: read from the socket only when what has been read so far holds
        // no whole result (each read that finds nothing costs a system call).
        if (!block && PQisBusy(c)) {
            if (!PQconsumeInput(c)) broken(c);
            if (PQisBusy(c)) return false;
        }
        // Each statement's results end with a null; the sync point ends the transaction.
        PGresult* r = PQgetResult(c);
        if (!r) {
            if (PQstatus(c) != CONNECTION_OK) broken(c);
            continue;
        }
        Result result(r);
        if (result.status() == PGRES_PIPELINE_SYNC) return true;
        if (results_.size() == expected_) broken(c);  // more than the transaction can give
        results_.push_back(std::move(result));
    }
}

Result Transaction::finish(Connection& conn) {
    PGconn* c = conn.raw();
    if (!PQexitPipelineMode(c) || results_.size() != expected_) broken(c);
    // Prepared statements outlive the transaction, also when it fails.
    size_t i = 0;
    for (int step = 0; step < 2; ++step) {
        if (prepare_[step]) {
            if (results_[i].ok()) conn.prepared()[*prepare_[step]] = names_[step];
            ++i;
        }
    }
    for (const auto& r : results_) {
        if (!r.ok()) throw r.error();
    }
    return results_.back();
}

Result run_as(Connection& conn, const Claims& claims, const std::string& sql, const Params& params) {
    if (conn.needs_renewal()) {
        conn.exec("deallocate all");
        conn.prepared().clear();
    }
    Transaction t;
    try {
        t.send(conn, claims, sql, params);
        t.take(conn, true);
    } catch (...) {
        PQexitPipelineMode(conn.raw());
        throw;
    }
    return t.finish(conn);
}

std::vector<std::variant<Result, Error>> run_all_as(Connection& conn, const std::vector<Run>& runs) {
    std::vector<std::variant<Result, Error>> out;
    if (runs.empty()) return out;
    PGconn* c = conn.raw();
    if (conn.needs_renewal()) {
        conn.exec("deallocate all");
        conn.prepared().clear();
    }
    // Statements not prepared on this connection yet are prepared first, each in a segment of
    // its own, so that one that fails leaves the others.
    auto& prepared = conn.prepared();
    std::vector<std::pair<std::string, std::string>> to_prepare;  // sql, name
    auto name_of = [&](const std::string& sql) {
        if (auto it = prepared.find(sql); it != prepared.end()) return it->second;
        for (const auto& [text, name] : to_prepare)
            if (text == sql) return name;
        to_prepare.emplace_back(sql, "k" + std::to_string(prepared.size() + to_prepare.size()));
        return to_prepare.back().second;
    };
    const std::string setup_name = name_of(setup_sql());
    std::vector<std::string> names;
    names.reserve(runs.size());
    for (const auto& run : runs) names.push_back(name_of(*run.sql));

    // Without blocking, sending and reading in turns: the answers of large rows could
    // otherwise fill the socket while the rest of the requests still wait to be sent.
    if (PQsetnonblocking(c, 1) != 0) broken(c);
    struct Blocking {
        PGconn* c;
        ~Blocking() { PQsetnonblocking(c, 0); }
    } restore{c};
    if (!PQenterPipelineMode(c)) broken(c);
    for (const auto& [sql, name] : to_prepare) {
        if (!PQsendPrepare(c, name.c_str(), sql.c_str(), 0, nullptr) || !PQpipelineSync(c)) broken(c);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Claims& claims = *runs[i].claims;
        const char* setup_values[3] = {claims.role.c_str(), claims.jwt_text.c_str(), claims.sub.c_str()};
        std::vector<const char*> values;
        for (const auto& p : *runs[i].params) values.push_back(p ? p->c_str() : nullptr);
        if (!PQsendQueryPrepared(c, setup_name.c_str(), 3, setup_values, nullptr, nullptr, 0) ||
            !PQsendQueryPrepared(c, names[i].c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                 nullptr, 0) ||
            !PQpipelineSync(c)) {
            broken(c);
        }
    }

    const size_t segments = to_prepare.size() + runs.size();
    size_t segment = 0;
    std::vector<Result> results;  // of the segment at hand
    while (segment < segments) {
        const int unsent = PQflush(c);
        if (unsent < 0) broken(c);
        if (PQisBusy(c)) {
            pollfd p{PQsocket(c), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) broken(c);
            if (!PQconsumeInput(c)) broken(c);
            continue;
        }
        PGresult* r = PQgetResult(c);
        if (!r) {
            if (PQstatus(c) != CONNECTION_OK) broken(c);
            continue;
        }
        Result result(r);
        if (result.status() != PGRES_PIPELINE_SYNC) {
            results.push_back(std::move(result));
            continue;
        }
        if (segment < to_prepare.size()) {
            if (results.size() == 1 && results[0].ok()) prepared[to_prepare[segment].first] = to_prepare[segment].second;
        } else {
            // The first failure is the cause; the statements after it in the segment were skipped.
            auto failed = std::find_if(results.begin(), results.end(), [](const Result& x) { return !x.ok(); });
            if (failed != results.end()) {
                out.emplace_back(failed->error());
            } else if (results.size() == 2) {
                out.emplace_back(std::move(results[1]));
            } else {
                out.emplace_back(Error("unexpected results from the database", "XX000"));
            }
        }
        results.clear();
        ++segment;
    }
    if (!PQexitPipelineMode(c)) broken(c);
    return out;
}

Pool::Pool(std::string conninfo, size_t size) : conninfo_(std::move(conninfo)), size_(size) {}

Pool::Lease::~Lease() {
    if (pool_ && conn_) pool_->release(std::move(conn_));
}

Pool::Lease Pool::acquire() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
    while (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        if (conn->still_reusable()) return Lease(this, std::move(conn));
        --open_;  // broken, or ended by the database while idle: replace it
    }
    ++open_;
    lock.unlock();
    try {
        return Lease(this, std::make_unique<Connection>(Connection::open(conninfo_)));
    } catch (...) {
        lock.lock();
        --open_;
        cv_.notify_one();
        throw;
    }
}

void Pool::release(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex_);
    if (conn->reusable()) {
        idle_.push_back(std::move(conn));
    } else {
        --open_;
    }
    cv_.notify_one();
}

std::string admin_conninfo(const Config& config) {
    if (!config.database_url.empty()) return config.database_url;
    return "host=" + conninfo_value(config.data_dir + "/run") + " dbname=postgres user=postgres";
}

std::string request_conninfo(const Config& config) {
    // Every statement on behalf of a request ends within the statement timeout, so that no
    // request holds a pooled connection for long. A database URL that sets its own options
    // keeps them.
    const std::string timeout = "-c statement_timeout=" + std::to_string(config.statement_timeout_ms);
    if (!config.database_url.empty()) {
        const std::string& url = config.database_url;
        if (url.find("options") != std::string::npos) return url;
        if (url.rfind("postgres://", 0) == 0 || url.rfind("postgresql://", 0) == 0) {
            return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-c%20statement_timeout%3D" +
                   std::to_string(config.statement_timeout_ms);
        }
        return url + " options=" + conninfo_value(timeout);
    }
    return "host=" + conninfo_value(config.data_dir + "/run") + " dbname=postgres user=" + login_role +
           " options=" + conninfo_value(timeout);
}

std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace korvana::db
