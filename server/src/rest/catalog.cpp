/*
 * Reads the tables, columns, primary keys and functions of schema public into a Snapshot and
 * shares it, read-only, through shared_ptr. current() hands out the held snapshot and loads one
 * just when there is none, while refresh() puts a newer one in its place. A caller still working
 * with a replaced snapshot keeps it alive through its own pointer. Where both mutexes are needed,
 * load_mutex_ is taken before mutex_; the database work runs under load_mutex_ alone, so readers
 * of the held snapshot do not wait for a load.
 */
#include "rest/catalog.h"

#include <nlohmann/json.hpp>

namespace korvana::rest {

Snapshot load_snapshot(db::Connection& conn) {
    Snapshot s;
    s.loaded_at = std::chrono::steady_clock::now();  // what committed before this is seen
    // System columns have attnum below 1, and dropped columns stay in pg_attribute with a flag, so
    // both are filtered out. Ordering by attnum is what puts Table::columns in table order.
    auto cols = conn.exec(
        "select c.relname, a.attname, format_type(a.atttypid, a.atttypmod) "
        "from pg_class c join pg_namespace n on n.oid = c.relnamespace "
        "join pg_attribute a on a.attrelid = c.oid "
        "where n.nspname = 'public' and c.relkind in ('r', 'v', 'm', 'f', 'p') "
        "  and a.attnum > 0 and not a.attisdropped "
        "order by c.relname, a.attnum");
    for (int i = 0; i < cols.rows(); ++i) {
        auto& t = s.tables[cols.get(i, 0)];
        t.columns.push_back(cols.get(i, 1));
        t.types[cols.get(i, 1)] = cols.get(i, 2);
    }
    // The sort follows the position in the index, not in the table: with a as column 1 and b as
    // column 2, primary key (b, a) yields b, then a.
    auto pks = conn.exec(
        "select c.relname, a.attname "
        "from pg_index i join pg_class c on c.oid = i.indrelid "
        "join pg_namespace n on n.oid = c.relnamespace "
        "join pg_attribute a on a.attrelid = c.oid and a.attnum = any(i.indkey) "
        "where i.indisprimary and n.nspname = 'public' "
        "order by c.relname, array_position(i.indkey::int2[], a.attnum)");
    for (int i = 0; i < pks.rows(); ++i) {
        auto it = s.tables.find(pks.get(i, 0));
        // find() rather than [], so a key row for a table absent from the first result does not
        // create a table without columns.
        if (it != s.tables.end()) it->second.primary_key.push_back(pks.get(i, 1));
    }
    // PostgreSQL leaves proallargtypes and proargmodes null when a function has input arguments
    // alone, hence the fallbacks to proargtypes and to mode 'i' throughout. Output and
    // table-result arguments are dropped; an unnamed argument gets the name ''.
    auto fns = conn.exec(
        "select p.proname, p.proretset, p.prorettype = 'void'::regtype, p.pronargdefaults, "
        "  coalesce((select json_agg(json_build_object('name', coalesce(a.name, ''), "
        "                                              'type', format_type(a.type, null)) order by a.ord) "
        "            from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[]), "
        "                        coalesce(p.proargmodes, array_fill('i'::\"char\", array[p.pronargs::int])), "
        "                        p.proargnames) with ordinality as a(type, mode, name, ord) "
        "            where a.mode in ('i', 'b', 'v')), '[]')::text "
        "from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
        "where n.nspname = 'public' and p.prokind = 'f'");
    for (int i = 0; i < fns.rows(); ++i) {
        Function f;
        f.returns_set = fns.get(i, 1) == "t";
        f.returns_void = fns.get(i, 2) == "t";
        f.defaults = std::stoi(fns.get(i, 3));
        for (const auto& a : nlohmann::json::parse(fns.get(i, 4))) {
            f.args.push_back({a["name"].get<std::string>(), a["type"].get<std::string>()});
        }
        // Overloads share a name, so each becomes its own entry in the multimap.
        s.functions.emplace(fns.get(i, 0), std::move(f));
    }
    return s;
}

std::shared_ptr<const Snapshot> Catalog::current() {
    {
        std::lock_guard lock(mutex_);
        if (snapshot_) return snapshot_;
    }
    return refresh(std::chrono::steady_clock::now());
}

std::shared_ptr<const Snapshot> Catalog::loaded() {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

std::shared_ptr<const Snapshot> Catalog::refresh(std::chrono::steady_clock::time_point since) {
    std::lock_guard load_lock(load_mutex_);
    {
        std::lock_guard lock(mutex_);
        // Checked again once load_mutex_ is held, as another thread may have loaded meanwhile.
        // loaded_at is when a load began: for a `since` of 5, one begun at 7 is reused, but one
        // begun at 3 is not, as it could miss a table committed at 4.
        if (snapshot_ && snapshot_->loaded_at > since) return snapshot_;
    }
    auto lease = pool_.acquire();
    auto fresh = std::make_shared<const Snapshot>(load_snapshot(*lease));
    std::lock_guard lock(mutex_);
    // Assigned after the load has succeeded, so an exception from it leaves the previous snapshot
    // in use.
    snapshot_ = fresh;
    return fresh;
}

}  // namespace korvana::rest
