/*
 * Runs SQL files over one admin connection while holding an advisory lock, in a fixed order:
 * platform.sql, the migrations not yet recorded, then realtime.sql. Each file gets its own
 * transaction in run_file, so a failure keeps the files before it and stops those after it. Only
 * migrations are recorded; the other two run at each start and must tolerate being run again.
 */
#include "db/schema.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace korvana::db {
namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a whole file in one transaction; on failure nothing of it stays.
void run_file(Connection& conn, const fs::path& path, const std::string& record_name) {
    std::string sql = read_text(path);
    try {
        // The file must not hold its own commit: that would end this transaction early, and a
        // later error could no longer undo what came before.
        conn.exec("begin");
        conn.exec(sql);
        // Recorded in the same transaction as the file's changes, so neither can be kept without
        // the other.
        if (!record_name.empty()) {
            conn.exec("insert into korvana.schema_migrations (name) values ($1)", {record_name});
        }
        conn.exec("commit");
    } catch (const Error& e) {
        // The rollback may fail as well, for example on a broken connection; its error is dropped
        // so the original cause is reported.
        try {
            conn.exec("rollback");
        } catch (const Error&) {
        }
        std::string msg = path.string() + ": " + e.what();
        if (!e.detail.empty()) msg += " (" + e.detail + ")";
        throw std::runtime_error(msg);
    }
}

}  // namespace

SchemaReport install_schema(Connection& admin, const std::string& platform_sql_dir,
                            const std::string& migrations_dir) {
    SchemaReport report;
    admin.exec("set client_min_messages = warning");
    // Two servers starting on one database take turns.
    admin.exec("select pg_advisory_lock(7215040001)");
    try {
        run_file(admin, fs::path(platform_sql_dir) / "platform.sql", "");

        std::vector<fs::path> files;
        if (fs::is_directory(migrations_dir)) {
            for (const auto& entry : fs::directory_iterator(migrations_dir)) {
                if (entry.is_regular_file() && entry.path().extension() == ".sql") {
                    files.push_back(entry.path());
                }
            }
        }
        // Names compare as text, not as numbers: 10_x.sql runs before 2_x.sql, so numeric prefixes
        // need equal width.
        std::sort(files.begin(), files.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
        // Read under the lock, so a server that waited for another sees what that one recorded.
        auto done = admin.exec("select name from korvana.schema_migrations");
        std::vector<std::string> applied;
        for (int i = 0; i < done.rows(); ++i) applied.push_back(done.get(i, 0));
        for (const auto& file : files) {
            // The file name alone identifies a migration: a renamed file runs again, an edited one
            // that was applied does not.
            std::string name = file.filename().string();
            if (std::find(applied.begin(), applied.end(), name) != applied.end()) continue;
            run_file(admin, file, name);
            report.applied.push_back(name);
        }

        fs::path realtime = fs::path(platform_sql_dir) / "realtime.sql";
        if (fs::exists(realtime)) run_file(admin, realtime, "");
    } catch (...) {
        // The lock belongs to the session, so run_file's rollback does not release it.
        try {
            admin.exec("select pg_advisory_unlock(7215040001)");
        } catch (const Error&) {
        }
        throw;
    }
    admin.exec("select pg_advisory_unlock(7215040001)");
    return report;
}

}  // namespace korvana::db
