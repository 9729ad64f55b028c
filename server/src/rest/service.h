// /rest/v1: tables and functions of schema public, each request one transaction as the
// request's role with its JWT claims, so that grants and row-level security decide.
#pragma once

#include <string_view>

#include "config.h"
#include "db/pg.h"
#include "http/message.h"
#include "rest/catalog.h"

namespace korvana::rest {

class Service {
public:
    Service(const Config& config, db::Pool& pool);
    // route: the path after /rest/v1 (e.g. "/team_data", "/rpc/fn"). Blocking.
    http::Response handle(const http::Request& req, std::string_view route);

private:
    const Config& config_;
    db::Pool& pool_;
    Catalog catalog_;
};

}  // namespace korvana::rest
