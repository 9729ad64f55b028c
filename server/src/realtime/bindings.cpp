/*
 * Turns the postgres_changes entries of a join into Binding values and answers whether a change or
 * a row value matches them. parse_bindings checks each entry and hands its filter to parse_filter,
 * which cuts the text into conditions and parses them one by one. Later, binding_covers compares
 * operation, schema and table, and condition_holds tests one condition against one column value.
 * The functions share no state: the first fault ends the parsing and comes back as an error text
 * meant for the client.
 */
#include "realtime/bindings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace korvana::realtime {

std::string_view operation_name(Operation op) {
    switch (op) {
        case Operation::insert:
            return "INSERT";
        case Operation::update:
            return "UPDATE";
        case Operation::del:
            return "DELETE";
    }
    return "";
}

// Matches exact upper case; parse_bindings converts the client's spelling before it calls this.
std::optional<Operation> parse_operation(std::string_view name) {
    if (name == "INSERT") return Operation::insert;
    if (name == "UPDATE") return Operation::update;
    if (name == "DELETE") return Operation::del;
    return std::nullopt;
}

namespace {

std::optional<Comparison> parse_comparison(std::string_view s) {
    static constexpr std::pair<std::string_view, Comparison> table[] = {
        {"eq", Comparison::eq},   {"neq", Comparison::neq}, {"lt", Comparison::lt},
        {"lte", Comparison::lte}, {"gt", Comparison::gt},   {"gte", Comparison::gte},
        {"in", Comparison::in}};
    for (const auto& [name, c] : table)
        if (s == name) return c;
    return std::nullopt;
}

// Splits at commas that are outside double quotes and parentheses.
std::optional<std::vector<std::string_view>> split_top_level(std::string_view s) {
    std::vector<std::string_view> parts;
    // For "a=eq.1,b=in.(2,3)" the comma after 1 is at depth 0 and splits, while the one inside the
    // list does not, which gives two parts. Parts are views into s, so s must outlive them.
    int depth = 0;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            // Skips the escaped character, so \" does not end the quoted stretch.
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // A closing parenthesis without an opening one fails at once; otherwise ")(" would
            // balance out to zero.
            if (--depth < 0) return std::nullopt;
        } else if (c == ',' && depth == 0) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    if (quoted || depth != 0) return std::nullopt;
    // The last part is added even when empty, so the result has at least one entry: "" gives one
    // empty part and "a," gives "a" and "".
    parts.push_back(s.substr(start));
    return parts;
}

// A value as the library writes it: bare, or in double quotes with \" and \\ escaped.
std::optional<std::string> unquote(std::string_view v) {
    if (v.empty() || v.front() != '"') return std::string(v);
    if (v.size() < 2 || v.back() != '"') return std::nullopt;
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\') {
            // The escaped character must lie before the closing quote. In "a\" the backslash
            // escapes the last quote, so the value has no end and is refused.
            if (++i + 1 >= v.size()) return std::nullopt;
        } else if (v[i] == '"') {
            return std::nullopt;
        }
        out += v[i];
    }
    return out;
}

std::optional<Condition> parse_condition(std::string_view text, std::string& error) {
    // The operator ends at the first dot after the equals sign, so the column and the value may
    // hold dots themselves: "price=gt.1.5" gives column price, operator gt and value 1.5.
    auto eq = text.find('=');
    auto dot = eq == std::string_view::npos ? eq : text.find('.', eq + 1);
    // Without an equals sign dot is npos as well, so one test covers both missing marks; eq == 0
    // means an empty column name.
    if (eq == 0 || dot == std::string_view::npos) {
        error = "invalid filter \"" + std::string(text) + "\": expected column=operator.value";
        return std::nullopt;
    }
    Condition c;
    c.column = std::string(text.substr(0, eq));
    auto op_text = text.substr(eq + 1, dot - eq - 1);
    auto cmp = parse_comparison(op_text);
    if (!cmp) {
        error = "unsupported filter operator \"" + std::string(op_text) + "\"";
        return std::nullopt;
    }
    c.comparison = *cmp;
    auto value = text.substr(dot + 1);
    if (c.comparison == Comparison::in) {
        if (value.size() < 2 || value.front() != '(' || value.back() != ')') {
            error = "invalid filter \"" + std::string(text) + "\": in needs a list in parentheses";
            return std::nullopt;
        }
        // The outer parentheses are removed first, or the commas between the items would be at
        // depth 1 and not split. "in.()" yields one empty string, so values is not empty for in
        // either.
        auto items = split_top_level(value.substr(1, value.size() - 2));
        if (!items) {
            error = "invalid filter \"" + std::string(text) + "\"";
            return std::nullopt;
        }
        for (auto item : *items) {
            auto v = unquote(item);
            if (!v) {
                error = "invalid filter \"" + std::string(text) + "\": bad quoting";
                return std::nullopt;
            }
            c.values.push_back(std::move(*v));
        }
    } else {
        auto v = unquote(value);
        if (!v) {
            error = "invalid filter \"" + std::string(text) + "\": bad quoting";
            return std::nullopt;
        }
        c.values.push_back(std::move(*v));
    }
    return c;
}

bool is_numeric_type(std::string_view t) {
    return t == "int2" || t == "int4" || t == "int8" || t == "float4" || t == "float8" ||
           t == "numeric" || t == "oid";
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<long double> to_number(const std::string& s) {
    // strtold would skip leading white space, so it is refused here; trailing characters are
    // caught by the end check below.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long double v = std::strtold(s.c_str(), &end);
    // The whole text must be used up: "12x" stops at x and is refused. A number outside the range,
    // such as 1e9999, sets ERANGE and is refused too.
    if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
    return v;
}

std::optional<bool> to_bool(const std::string& s) {
    auto l = lower(s);
    if (l == "t" || l == "true" || l == "y" || l == "yes" || l == "on" || l == "1") return true;
    if (l == "f" || l == "false" || l == "n" || l == "no" || l == "off" || l == "0") return false;
    return std::nullopt;
}

// <0, 0, >0 like strcmp; nullopt when the two cannot be compared as the column's type.
std::optional<int> compare(const std::string& row, const std::string& wanted,
                           std::string_view type) {
    if (is_numeric_type(type)) {
        auto a = to_number(row), b = to_number(wanted);
        if (!a || !b) return std::nullopt;
        // Compared as numbers, "10" is above "9" and "1.0" equals "1", which a text comparison
        // would get wrong.
        return *a < *b ? -1 : (*a > *b ? 1 : 0);
    }
    if (type == "bool") {
        auto a = to_bool(row), b = to_bool(wanted);
        if (!a || !b) return std::nullopt;
        // false sorts before true: false against true gives 0 - 1 = -1.
        return static_cast<int>(*a) - static_cast<int>(*b);
    }
    // Hex digits may come in either case in a filter, so both sides are lowered first.
    if (type == "uuid") return lower(row).compare(lower(wanted));
    // Other types compare byte by byte, so the order is that of the text form and not of the
    // column's collation: "B" comes before "a".
    return row.compare(wanted);
}

}  // namespace

std::optional<Filter> parse_filter(std::string_view text, std::string& error) {
    Filter f;
    // An empty filter text still yields one part, which parse_condition refuses, so a filter that
    // parses has at least one condition.
    auto parts = split_top_level(text);
    if (!parts) {
        error = "invalid filter \"" + std::string(text) + "\": unbalanced quotes or parentheses";
        return std::nullopt;
    }
    for (auto part : *parts) {
        auto c = parse_condition(part, error);
        if (!c) return std::nullopt;
        f.conditions.push_back(std::move(*c));
    }
    return f;
}

bool condition_holds(const Condition& c, const std::optional<std::string>& value,
                     std::string_view type) {
    if (!value) return false;
    if (c.comparison == Comparison::in) {
        // A listed value that cannot be read as the column's type is passed over, and the others
        // can still match.
        return std::any_of(c.values.begin(), c.values.end(), [&](const std::string& v) {
            auto r = compare(*value, v, type);
            return r && *r == 0;
        });
    }
    // front() needs a non-empty list; parse_condition stores exactly one value for these
    // operators.
    auto r = compare(*value, c.values.front(), type);
    // Values that cannot be compared match nothing, not even neq: "neq.abc" on an int4 column is
    // false for each row.
    if (!r) return false;
    switch (c.comparison) {
        case Comparison::eq:
            return *r == 0;
        case Comparison::neq:
            return *r != 0;
        case Comparison::lt:
            return *r < 0;
        case Comparison::lte:
            return *r <= 0;
        case Comparison::gt:
            return *r > 0;
        case Comparison::gte:
            return *r >= 0;
        case Comparison::in:
            break;
    }
    return false;
}

ParsedBindings parse_bindings(const nlohmann::json& join_payload) {
    ParsedBindings out;
    // A payload or config that is not an object counts as having no bindings, not as an error.
    if (!join_payload.is_object()) return out;
    auto config = join_payload.find("config");
    if (config == join_payload.end() || !config->is_object()) return out;
    auto changes = config->find("postgres_changes");
    if (changes == config->end() || changes->is_null()) return out;
    if (!changes->is_array()) {
        out.error = "postgres_changes must be an array";
        return out;
    }
    // Entries before a faulty one stay in out.bindings, so a caller has to look at error first.
    for (const auto& entry : *changes) {
        if (!entry.is_object()) {
            out.error = "each postgres_changes entry must be an object";
            return out;
        }
        Binding b;
        b.echo = nlohmann::json::object();
        auto event = entry.value("event", nlohmann::json());
        if (!event.is_string()) {
            out.error = "postgres_changes event must be \"*\", INSERT, UPDATE or DELETE";
            return out;
        }
        auto ev = event.get<std::string>();
        // "*" leaves operation empty. Other names are accepted in either case, so "insert" works,
        // while echo keeps the client's own spelling.
        if (ev != "*") {
            auto upper = ev;
            std::transform(upper.begin(), upper.end(), upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            b.operation = parse_operation(upper);
            if (!b.operation) {
                out.error = "postgres_changes event must be \"*\", INSERT, UPDATE or DELETE";
                return out;
            }
        }
        b.echo["event"] = event;
        // Only these keys and event are echoed; other members of the entry are dropped.
        for (const char* key : {"schema", "table", "filter"}) {
            auto it = entry.find(key);
            if (it == entry.end() || it->is_null()) continue;
            if (!it->is_string()) {
                out.error = std::string("postgres_changes ") + key + " must be a string";
                return out;
            }
            b.echo[key] = *it;
        }
        auto schema = entry.value("schema", std::string("public"));
        if (entry.contains("schema") && entry["schema"].is_null()) schema = "public";
        // An entry without a schema listens to public; it takes "*" to listen to every schema.
        if (schema != "*") b.schema = schema;
        if (auto t = b.echo.find("table"); t != b.echo.end() && *t != "*")
            b.table = t->get<std::string>();
        if (auto f = b.echo.find("filter"); f != b.echo.end()) {
            // A filter names a column, which means something only for one known table. Table "*"
            // left b.table empty, so it is refused here as well.
            if (!b.table) {
                out.error = "a postgres_changes filter needs a table";
                return out;
            }
            auto filter = parse_filter(f->get<std::string>(), out.error);
            // parse_filter has already put its reason into out.error.
            if (!filter) return out;
            b.filter = std::move(*filter);
        }
        out.bindings.push_back(std::move(b));
    }
    return out;
}

// An empty field in the binding matches everything. The filter is not looked at here, so a covered
// change still needs its conditions checked against the row.
bool binding_covers(const Binding& b, std::string_view schema, std::string_view table,
                    Operation op) {
    if (b.operation && *b.operation != op) return false;
    if (b.schema && *b.schema != schema) return false;
    if (b.table && *b.table != table) return false;
    return true;
}

}  // namespace korvana::realtime
