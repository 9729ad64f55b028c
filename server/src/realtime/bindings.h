// What a channel listens to: the `postgres_changes` entries of a join's config, and the row
// filters they carry ("column=op.value", the form the backend library writes), with the
// matching of a filter against the text values of a row.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::realtime {

enum class Operation { insert, update, del };

// "INSERT", "UPDATE", "DELETE" (the names the library expects in a change's `type`).
std::string_view operation_name(Operation op);
std::optional<Operation> parse_operation(std::string_view name);

enum class Comparison { eq, neq, lt, lte, gt, gte, in };

struct Condition {
    std::string column;
    Comparison comparison = Comparison::eq;
    std::vector<std::string> values;  // one value, or the list of `in`
};

// Conditions that must all hold.
struct Filter {
    std::vector<Condition> conditions;
};

std::optional<Filter> parse_filter(std::string_view text, std::string& error);

// Whether a row value (its PostgreSQL text form, nullopt for NULL) of a column whose type is
// `type` (pg_type.typname) satisfies the condition. NULL never matches, as in SQL.
bool condition_holds(const Condition& c, const std::optional<std::string>& value,
                     std::string_view type);

struct Binding {
    std::optional<Operation> operation;  // empty: every operation ("*")
    std::optional<std::string> schema;   // empty: every schema ("*")
    std::optional<std::string> table;    // empty: every table of the schema
    Filter filter;
    nlohmann::json echo;  // the entry as the client sent it, returned with its id in the reply
};

struct ParsedBindings {
    std::vector<Binding> bindings;
    std::string error;  // non-empty: the join must be refused with this reason
};

// Reads config.postgres_changes of a phx_join payload (absent: no bindings).
ParsedBindings parse_bindings(const nlohmann::json& join_payload);

bool binding_covers(const Binding& b, std::string_view schema, std::string_view table,
                    Operation op);

}  // namespace korvana::realtime
