#include "db/pg.h"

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

Result run_as(Connection& conn, const Claims& claims, const std::string& sql, const Params& params) {
    static const std::string setup =
        "select set_config('role', $1, true), set_config('request.jwt.claims', $2, true), "
        "set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true)";
    constexpr size_t max_prepared = 500;
    PGconn* c = conn.raw();
    auto& prepared = conn.prepared();
    if (prepared.size() >= max_prepared) {
        conn.exec("deallocate all");
        prepared.clear();
    }
    std::string sub = claims.jwt.contains("sub") && claims.jwt["sub"].is_string()
                          ? claims.jwt["sub"].get<std::string>()
                          : "";
    Params setup_params = {claims.role, claims.jwt.dump(), sub};

    // Statements not yet prepared on this connection are prepared in the same pipeline.
    struct Step {
        const std::string* sql;
        const Params* params;
        std::string name;
        bool prepare;
    };
    Step steps[2] = {{&setup, &setup_params, "", false}, {&sql, &params, "", false}};
    size_t next = prepared.size();  // names k0, k1, ... in the order they were prepared
    for (auto& step : steps) {
        auto it = prepared.find(*step.sql);
        if (it != prepared.end()) {
            step.name = it->second;
        } else {
            step.name = "k" + std::to_string(next++);
            step.prepare = true;
        }
    }

    // Everything runs between one pair of sync points, so it forms one implicit transaction:
    // the settings are local to it, and an error rolls everything back. One round trip.
    if (!PQenterPipelineMode(c)) throw Error(conn_message(c), "08006");
    std::vector<Result> results;
    try {
        for (const auto& step : steps) {
            if (step.prepare &&
                !PQsendPrepare(c, step.name.c_str(), step.sql->c_str(), static_cast<int>(step.params->size()), nullptr)) {
                throw Error(conn_message(c), "08006");
            }
        }
        for (const auto& step : steps) {
            std::vector<const char*> values;
            for (const auto& p : *step.params) values.push_back(p ? p->c_str() : nullptr);
            if (!PQsendQueryPrepared(c, step.name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                     nullptr, 0)) {
                throw Error(conn_message(c), "08006");
            }
        }
        if (!PQpipelineSync(c)) throw Error(conn_message(c), "08006");
        size_t expected = 2 + (steps[0].prepare ? 1 : 0) + (steps[1].prepare ? 1 : 0);
        for (size_t i = 0; i < expected; ++i) {
            results.emplace_back(PQgetResult(c));
            while (PGresult* extra = PQgetResult(c)) PQclear(extra);  // up to the statement's end
        }
        Result sync(PQgetResult(c));
        if (!sync || sync.status() != PGRES_PIPELINE_SYNC) throw Error(conn_message(c), "08006");
    } catch (...) {
        PQexitPipelineMode(c);
        throw;
    }
    PQexitPipelineMode(c);
    // Prepared statements outlive the transaction, also when it fails.
    size_t i = 0;
    for (const auto& step : steps) {
        if (step.prepare) {
            if (results[i].ok()) prepared[*step.sql] = step.name;
            ++i;
        }
    }
    for (const auto& r : results) {
        if (!r.ok()) throw r.error();
    }
    return results.back();
}

Pool::Pool(std::string conninfo, size_t size) : conninfo_(std::move(conninfo)), size_(size) {}

Pool::Lease::~Lease() {
    if (pool_ && conn_) pool_->release(std::move(conn_));
}

Pool::Lease Pool::acquire() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
    if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        if (conn->healthy() && PQtransactionStatus(conn->raw()) == PQTRANS_IDLE) {
            return Lease(this, std::move(conn));
        }
        --open_;  // broken: replace it below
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
    if (conn->healthy() && PQtransactionStatus(conn->raw()) == PQTRANS_IDLE) {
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
