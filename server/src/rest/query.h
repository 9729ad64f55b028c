// Parsing of /rest/v1 query strings and Prefer headers (the subset the pages' library uses,
// and a little more): select lists, column filters, order, limit, offset, on_conflict.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvana::rest {

struct SelectItem {
    std::string column;  // "*" for every column
    std::string alias;   // empty: the column's own name
};

enum class Op { eq, neq, gt, gte, lt, lte, like, ilike, is, in };

struct Filter {
    std::string column;
    Op op = Op::eq;
    bool negate = false;
    std::vector<std::string> values;  // one value; several for `in`; for `is`: null|true|false|unknown
};

struct Order {
    std::string column;
    bool descending = false;
    std::optional<bool> nulls_first;
};

struct Query {
    std::vector<SelectItem> select;  // empty: not given
    std::vector<Filter> filters;
    std::vector<Order> order;
    std::optional<long long> limit, offset;
    std::vector<std::string> on_conflict;
};

struct QueryError {
    std::string message;
    std::string details;
};

std::variant<Query, QueryError> parse_query(std::string_view query_string);

struct Prefer {
    enum class Return { minimal, representation, headers_only } returning = Return::minimal;
    enum class Resolution { none, merge_duplicates, ignore_duplicates } resolution = Resolution::none;
};

// A Range request header of a read ("first-last" or "first-", in rows counted from 0; the
// unit is rows whatever Range-Unit says). nullopt when the text is not such a range or
// last < first.
struct RowRange {
    long long first = 0;
    std::optional<long long> last;
};
std::optional<RowRange> parse_range(std::string_view header);

// Narrows the query's limit and offset to the rows of the range (both apply, as the service
// does: the range counts within what limit and offset select).
void apply_range(Query& q, const RowRange& range);

// Reads every Prefer header value given (comma-separated preferences); unknown ones are ignored.
Prefer parse_prefer(const std::vector<std::string_view>& values);

}  // namespace korvana::rest
