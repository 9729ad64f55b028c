// /rest/v1: tables and functions of schema public, each request one transaction as the
// request's role with its JWT claims, so that grants and row-level security decide.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config.h"
#include "db/async.h"
#include "db/pg.h"
#include "http/message.h"
#include "rest/catalog.h"
#include "rest/query.h"
#include "rest/sql.h"

namespace korvana::rest {

// The procedure a route names ("/rpc/<name>", the name percent-decoded as the request is
// served), or nullopt when it names none.
std::optional<std::string> procedure_of(std::string_view route);

class Service {
public:
    // An answer, and whether the database ran the request's statement (its result or its own
    // error came back), rather than the request being refused before it or the run failing.
    using Reply = std::function<void(http::Response, bool ran)>;

    Service(const Config& config, db::Pool& pool);
    // route: the path after /rest/v1 (e.g. "/team_data", "/rpc/fn"). Blocking.
    http::Response handle(const http::Request& req, std::string_view route, bool* ran = nullptr);
    // The same without blocking: the transaction runs on `pool` and `reply` gets the answer.
    // False, with nothing done, when the request needs what only handle() does (reading the
    // catalogue of the database again). `client`: the caller's address as limits key it, whose
    // share of the pool an anonymous request takes (a signed-in one takes its user's).
    bool start(const http::Request& req, std::string_view route, db::AsyncPool& pool, std::string_view client,
               Reply reply);

private:
    // A request read and checked, with the statement that answers it.
    struct Call {
        db::Claims claims;
        Statement statement;
        bool rpc = false;
        Action action = Action::select;
        Prefer prefer;
        long long offset = 0;
        bool wants_object = false;
    };
    struct NeedsCatalogue {};
    std::variant<http::Response, Call, NeedsCatalogue> prepare(const http::Request& req, std::string_view route,
                                                               bool may_block);
    static http::Response answer(const Call& call, const db::Result& result);
    static http::Response refused(const Call& call, const db::Error& e);
    // Whether an error came from the statement itself, not from a lost or ended connection.
    static bool statement_error(const db::Error& e);

    const Config& config_;
    db::Pool& pool_;
    Catalog catalog_;
};

}  // namespace korvana::rest
