/*
 * Answers /rest/v1 requests in three steps: prepare() checks the request and builds a statement, a
 * database connection runs it under the caller's claims, and answer() or refused() turns the
 * outcome into a response. prepare() may instead yield a finished response or, if it may not
 * block, NeedsCatalogue. handle() goes through the steps on the calling thread and may wait for
 * the database. start() hands the statement to an asynchronous pool and returns false, with
 * nothing sent, when the catalogue would have to be loaded first. Both report in `ran` whether the
 * database got as far as judging the statement.
 */
#include "rest/service.h"

#include <cstdio>
#include <cstdlib>

#include "auth/identity.h"
#include "rest/errors.h"
#include "rest/query.h"
#include "rest/sql.h"
#include "util/json.h"

namespace korvana::rest {
namespace {

using nlohmann::json;

http::Response fail(int status, const std::string& code, const std::string& message,
                    const std::string& details = "", const std::string& hint = "") {
    return http::Response::json(status, error_body(code, message, details, hint));
}

http::Response fail(const RestError& e) { return fail(e.status, e.code, e.message, e.details, e.hint); }

bool wants_object(const http::Request& req) {
    // A substring search, so the type is also found among several in the header or with parameters
    // after it.
    return req.header("accept").find("application/vnd.pgrst.object+json") != std::string_view::npos;
}

// The one element of a JSON array text as the database prints it ("[elem]", possibly with
// white space), taken as text: the row is never parsed and printed again.
std::string single_element(const std::string& array) {
    // The first '[' and the last ']' are the outer pair, so brackets within the row stay: [
    // {"a":[1]} ] gives {"a":[1]}. With several elements it would return them all, commas
    // included, so the caller checks the row count first.
    auto first = array.find('[');
    auto last = array.rfind(']');
    if (first == std::string::npos || last == std::string::npos || last <= first) return "null";
    std::string_view inner(array.data() + first + 1, last - first - 1);
    auto ws = " \t\r\n";
    auto b = inner.find_first_not_of(ws);
    if (b == std::string_view::npos) return "null";
    auto e = inner.find_last_not_of(ws);
    return std::string(inner.substr(b, e - b + 1));
}

// The path after /rest/v1 as a name: decoded, not empty, without NUL bytes.
std::optional<std::string> decoded_route(std::string_view route) {
    // Drops the leading slash. substr(1) on an empty view would throw, hence the test.
    auto decoded = http::percent_decode(route.substr(route.empty() ? 0 : 1), false);
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

}  // namespace

// Gives "add" for /rpc/add and nullopt for a table route. The slash test runs on the decoded text,
// so rpc/a%2Fb is refused as well, as it is in prepare().
std::optional<std::string> procedure_of(std::string_view route) {
    auto decoded = decoded_route(route);
    if (!decoded || decoded->rfind("rpc/", 0) != 0) return std::nullopt;
    std::string name = decoded->substr(4);
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    return name;
}

Service::Service(const Config& config, db::Pool& pool) : config_(config), pool_(pool), catalog_(pool) {}

std::variant<http::Response, Service::Call, Service::NeedsCatalogue> Service::prepare(const http::Request& req,
                                                                                     std::string_view route,
                                                                                     bool may_block) {
    // Taken before the catalogue is looked at: refresh(started) then accepts just a load begun
    // after this request arrived, which sees whatever was committed before it.
    const auto started = std::chrono::steady_clock::now();
    auto id = auth::identify(req, config_.publishable_key, config_.jwt_secret);
    if (id.error) {
        return *id.error == jwt::Error::expired ? fail(401, "PGRST303", "JWT expired")
                                                : fail(401, "PGRST301", "Invalid JWT");
    }
    const bool reading = req.method == "GET" || req.method == "HEAD";
    // Reads name their schema in one header, writes and function calls in another. An absent
    // header means public.
    std::string_view profile = req.header(reading ? "accept-profile" : "content-profile");
    if (!profile.empty() && profile != "public") {
        return fail(406, "PGRST106", "The schema must be one of the following: public");
    }

    auto decoded = decoded_route(route);
    if (!decoded) return fail(404, "PGRST125", "Invalid path specified in request URL");
    // A route of just "rpc", without the slash, counts as a table of that name.
    const bool rpc = decoded->rfind("rpc/", 0) == 0;
    std::string name = rpc ? decoded->substr(4) : *decoded;
    if (name.empty() || name.find('/') != std::string::npos) {
        return fail(404, "PGRST125", "Invalid path specified in request URL");
    }

    // For a function call the action stays select and has no effect, since both build and answer()
    // look at rpc first.
    Action action = Action::select;
    if (rpc) {
        if (req.method != "POST") {
            auto r = fail(405, "PGRST101", "Call functions with POST");
            // HTTP requires a 405 response to list the permitted methods in Allow.
            r.set("Allow", "POST");
            return r;
        }
    } else if (reading) {
        action = Action::select;
    } else if (req.method == "POST") {
        action = Action::insert;
    } else if (req.method == "PATCH") {
        action = Action::update;
    } else if (req.method == "DELETE") {
        action = Action::remove;
    } else {
        auto r = fail(405, "PGRST117", "Unsupported HTTP method: " + req.method);
        r.set("Allow", "GET, HEAD, POST, PATCH, DELETE");
        return r;
    }

    auto parsed = parse_query(req.query);
    if (auto* e = std::get_if<QueryError>(&parsed)) return fail(400, "PGRST100", e->message, e->details);
    Query& query = std::get<Query>(parsed);
    // A read may ask for a slice of rows with a Range header, as the service allows.
    if (std::string_view range = req.header("range"); reading && !rpc && !range.empty()) {
        auto r = parse_range(range);
        if (!r) {
            auto res = fail(416, "PGRST103", "Requested range not satisfiable",
                            "The Range header must be first-last or first- in rows counted from 0");
            res.set("Content-Range", "*/*");
            return res;
        }
        // Has to happen before the statement is built and before the offset is copied into the
        // call, since both use the narrowed values.
        apply_range(query, *r);
    }
    std::vector<std::string_view> prefer_values;
    // Prefer may be sent more than once, so the headers are walked and each value is kept. The
    // views point into req.
    for (const auto& [k, v] : req.headers) {
        if (k == "prefer") prefer_values.push_back(v);
    }
    const Prefer prefer = parse_prefer(prefer_values);

    json body;
    // Reads and deletes do not look at the request body; it stays JSON null for them.
    if (rpc || action == Action::insert || action == Action::update) {
        // A function without arguments may be called with no body at all. An insert or update with
        // an empty body goes on to the parser and gets 400.
        if (req.body.empty() && rpc) {
            body = json::object();
        } else {
            // Measured on the raw text, so that a deeply nested tree is never built.
            if (util::json_too_deep(req.body)) {
                return fail(400, "PGRST102", "Empty or invalid json",
                            "The request body nests arrays and objects more than " +
                                std::to_string(util::max_json_depth) + " levels deep");
            }
            // With false as third argument the parser returns a discarded value instead of
            // throwing.
            body = json::parse(req.body, nullptr, false);
            if (body.is_discarded()) {
                return fail(400, "PGRST102", "Empty or invalid json", "The request body is not valid JSON");
            }
        }
    }

    // A lambda because it may run twice, on the snapshot at hand and again on a reloaded one.
    // Table statements are given the body both parsed and as the raw text.
    auto build = [&](const Snapshot& snap) {
        return rpc ? build_rpc_statement(snap, name, body)
                   : build_table_statement(snap, name, action, query, prefer, &body, req.body);
    };
    // loaded() returns nullptr where current() would go to the database, which is what keeps the
    // non-blocking path from waiting.
    auto snapshot = may_block ? catalog_.current() : catalog_.loaded();
    if (!snapshot) return NeedsCatalogue{};
    auto built = build(*snapshot);
    // An unknown name may just mean that the snapshot is older than the table or function. Other
    // build errors do not trigger a reload.
    if (auto* e = std::get_if<RestError>(&built); e && is_unknown_name(*e)) {
        if (!may_block) return NeedsCatalogue{};
        // If the name is still unknown after the reload, the new error is answered below as a
        // normal failure. The snapshot is held by a temporary here and may be gone once build
        // returns.
        built = build(*catalog_.refresh(started));  // created since the catalogue was read?
    }
    if (auto* e = std::get_if<RestError>(&built)) return fail(*e);

    Call call;
    call.claims = std::move(id.claims);
    call.statement = std::move(std::get<Statement>(built));
    call.rpc = rpc;
    call.action = action;
    call.prefer = prefer;
    // Kept for Content-Range, which counts rows from the start of the whole result, not of this
    // slice.
    call.offset = query.offset.value_or(0);
    call.wants_object = wants_object(req);
    return call;
}

http::Response Service::refused(const Call& call, const db::Error& e) {
    // Role anon is what counts as having no user token, so a missing privilege gives it 401 and
    // other roles 403.
    int status = status_for_sqlstate(e.sqlstate, call.claims.role == "anon");
    auto r = fail(status, e.sqlstate, e.what(), e.detail, e.hint);
    if (status == 503) r.set("Retry-After", "1");
    return r;
}

http::Response Service::answer(const Call& call, const db::Result& result) {
    const Statement& st = call.statement;
    const Action action = call.action;
    // A statement answers with a single row: column 0 holds the JSON text, and column 1 the row
    // count for tables or a chosen status for functions.
    const bool has_rows = result.status() == PGRES_TUPLES_OK && result.rows() == 1;
    if (call.rpc) {
        int status = st.returns_void ? 204 : 200;
        if (has_rows && result.cols() > 1 && !result.is_null(0, 1)) {
            // atoi() gives 0 for text that is no number, which fails the range test and leaves the
            // default status.
            int chosen = std::atoi(result.get(0, 1).c_str());
            if (chosen >= 200 && chosen <= 599) status = chosen;
        }
        if (st.returns_void) return http::Response::empty(status);
        return http::Response::raw_json(status, has_rows && !result.is_null(0, 0) ? result.get(0, 0) : "null");
    }
    // return=headers-only is handled like minimal: a write sends rows back just for
    // return=representation.
    const bool represent = action == Action::select || call.prefer.returning == Prefer::Return::representation;
    // An insert is 201 with or without rows; updates and deletes are 200 with rows and 204
    // without.
    const int ok_status = action == Action::insert ? 201 : (represent ? 200 : 204);
    if (!represent) return http::Response::empty(ok_status);
    std::string rows = has_rows ? result.get(0, 0) : "[]";
    std::string content_range;
    if (action == Action::select) {
        long long count = has_rows ? std::atoll(result.get(0, 1).c_str()) : 0;
        long long first = call.offset;
        content_range = count > 0 ? std::to_string(first) + "-" + std::to_string(first + count - 1) + "/*" : "*/*";
    }
    if (call.wants_object) {
        long long count = has_rows ? std::stoll(result.get(0, 1)) : 0;
        if (count != 1) {
            return fail(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                        "The result contains " + std::to_string(count) + " rows");
        }
        auto res = http::Response::raw_json(ok_status, single_element(rows));
        if (!content_range.empty()) res.set("Content-Range", content_range);
        return res;
    }
    auto res = http::Response::raw_json(ok_status, std::move(rows));
    if (!content_range.empty()) res.set("Content-Range", content_range);
    return res;
}

// False for an error without SQLSTATE and for classes 08, 53 and 57, which concern the connection,
// resources or an intervention at the server. A duplicate key, 23505, gives true: the database did
// judge the statement.
bool Service::statement_error(const db::Error& e) {
    const std::string& s = e.sqlstate;
    return !(s.empty() || s.rfind("08", 0) == 0 || s.rfind("57", 0) == 0 || s.rfind("53", 0) == 0);
}

http::Response Service::handle(const http::Request& req, std::string_view route, bool* ran) {
    // Set first, so that the early return and an exception out of prepare() both leave it false.
    if (ran) *ran = false;
    auto prepared = prepare(req, route, true);
    if (auto* res = std::get_if<http::Response>(&prepared)) return std::move(*res);
    // Relies on may_block being true: prepare() then yields either a response or a Call, never
    // NeedsCatalogue.
    const Call& call = std::get<Call>(prepared);
    try {
        // Inside the try, so a db::Error while getting a connection is answered like one from the
        // statement.
        auto lease = pool_.acquire();
        auto result = db::run_as(*lease, call.claims, call.statement.sql, call.statement.params);
        if (ran) *ran = true;
        return answer(call, result);
    } catch (const db::Error& e) {
        if (ran) *ran = statement_error(e);
        return refused(call, e);
    }
}

// True means that reply has been called or will be from the pool's callback; false means it was
// not used and the caller still owes an answer.
bool Service::start(const http::Request& req, std::string_view route, db::AsyncPool& pool, std::string_view client,
                    Reply reply) {
    auto prepared = prepare(req, route, false);
    if (std::holds_alternative<NeedsCatalogue>(prepared)) return false;
    if (auto* res = std::get_if<http::Response>(&prepared)) {
        reply(std::move(*res), false);
        return true;
    }
    // Shared because the callback runs after this function may have returned.
    auto call = std::make_shared<Call>(std::move(std::get<Call>(prepared)));
    // The job takes the statement; the call keeps what the answer needs.
    std::string caller = call->claims.sub.empty() ? "address " + std::string(client) : "user " + call->claims.sub;
    // sql and params can be moved out since answer() reads just returns_void from the statement.
    // The claims are passed without a move because refused() still needs the role.
    pool.run_as(std::move(caller), call->claims, std::move(call->statement.sql), std::move(call->statement.params),
                [call, reply = std::move(reply)](db::Result result, std::optional<db::Error> error) {
                    http::Response res;
                    bool ran = error ? statement_error(*error) : true;
                    // Turns an exception while shaping the answer into a 500, so the client still
                    // gets a response and nothing from here escapes into the pool.
                    try {
                        res = error ? refused(*call, *error) : answer(*call, result);
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "error: answering a REST request: %s\n", e.what());
                        res = http::Response::json(500, {{"code", "500"}, {"message", "Internal server error"}});
                    }
                    // Outside the try, so an exception thrown by reply itself cannot lead to a
                    // second reply.
                    reply(std::move(res), ran);
                });
    return true;
}

}  // namespace korvana::rest
