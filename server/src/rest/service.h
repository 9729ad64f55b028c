// /rest/v1: tables and functions of schema public, each request one transaction as the
// request's role with its JWT claims, so that grants and row-level security decide.
#pragma once

#include <functional>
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

class Service {
public:
    Service(const Config& config, db::Pool& pool);
    // route: the path after /rest/v1 (e.g. "/team_data", "/rpc/fn"). Blocking.
    http::Response handle(const http::Request& req, std::string_view route);
    // The same without blocking: the transaction runs on `pool` and `reply` gets the answer.
    // False, with nothing done, when the request needs what only handle() does (reading the
    // catalogue of the database again).
    bool start(const http::Request& req, std::string_view route, db::AsyncPool& pool,
               std::function<void(http::Response)> reply);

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

    const Config& config_;
    db::Pool& pool_;
    Catalog catalog_;
};

}  // namespace korvana::rest
