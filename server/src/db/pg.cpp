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

void send_params(PGconn* c, const std::string& sql, const Params& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryParams(c, sql.c_str(), static_cast<int>(params.size()), nullptr,
                           values.data(), nullptr, nullptr, 0)) {
        throw Error(conn_message(c), "08006");
    }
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
    PGconn* c = conn.raw();
    std::string sub = claims.jwt.contains("sub") && claims.jwt["sub"].is_string()
                          ? claims.jwt["sub"].get<std::string>()
                          : "";
    // Both statements run between one pair of sync points, so they form one implicit
    // transaction: the settings are local to it, and an error rolls everything back.
    if (!PQenterPipelineMode(c)) throw Error(conn_message(c), "08006");
    Result setup_result, main_result;
    try {
        send_params(c, setup, {claims.role, claims.jwt.dump(), sub});
        send_params(c, sql, params);
        if (!PQpipelineSync(c)) throw Error(conn_message(c), "08006");
        for (Result* slot : {&setup_result, &main_result}) {
            *slot = Result(PQgetResult(c));
            while (PGresult* extra = PQgetResult(c)) PQclear(extra);  // up to the statement's end
        }
        Result sync(PQgetResult(c));
        if (!sync || sync.status() != PGRES_PIPELINE_SYNC) throw Error(conn_message(c), "08006");
    } catch (...) {
        PQexitPipelineMode(c);
        throw;
    }
    PQexitPipelineMode(c);
    if (!setup_result.ok()) throw setup_result.error();
    main_result.check();
    return main_result;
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
    if (!config.database_url.empty()) return config.database_url;
    return "host=" + conninfo_value(config.data_dir + "/run") + " dbname=postgres user=" +
           login_role;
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
