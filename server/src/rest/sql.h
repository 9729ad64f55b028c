// Turns a parsed /rest/v1 request into one SQL statement over the catalogue: identifiers
// are checked against it and quoted, every value is a bound parameter.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/pg.h"
#include "rest/catalog.h"
#include "rest/query.h"

namespace korvana::rest {

struct RestError {
    int status = 400;
    std::string code;
    std::string message;
    std::string details;
    std::string hint;
};

// The statement returns one row: a JSON text (array for tables, any value for functions;
// NULL for void) and, for tables, the number of rows.
struct Statement {
    std::string sql;
    db::Params params;
    bool returns_void = false;
};

enum class Action { select, insert, update, remove };

// Bounds of a like/ilike filter's pattern (see sql.cpp).
inline constexpr size_t max_like_pattern_bytes = 128;
inline constexpr long max_like_wildcards = 4;

// `body` is the parsed request body of an insert or update; `body_text`, when given, is the
// same body as the client sent it, passed on to the database as it stands.
std::variant<Statement, RestError> build_table_statement(const Snapshot& catalog, const std::string& table,
                                                         Action action, const Query& query, const Prefer& prefer,
                                                         const nlohmann::json* body,
                                                         std::string_view body_text = {});

std::variant<Statement, RestError> build_rpc_statement(const Snapshot& catalog, const std::string& function,
                                                       const nlohmann::json& args);

// Whether the error says the name is missing from the catalogue (worth a reload and retry).
bool is_unknown_name(const RestError& e);

}  // namespace korvana::rest
