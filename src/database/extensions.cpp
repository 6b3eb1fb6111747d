// The database side of the extensions: their tables, principals and the
// change revision.
#include "database/database.hpp"
#include "database/internal.hpp"

namespace vorlan_app::database::extensions {

// Runs at each open, after validate_schema. Repeating it is harmless: the marker row guards the
// tables and OR IGNORE the principals.
std::expected<void, vorlan_app::Error> initialize(database::Connection& connection,
                                                  const manifest::Manifest& manifest) {
    if (!manifest.extensions.used()) return {};
    // Immediate takes the write lock before the marker is read, so two simultaneous opens cannot
    // both find it absent and both create the tables.
    auto tx = database::Transaction::begin(connection, database::Transaction::Mode::Immediate);
    if (!tx) return db_fail(tx.error());
    auto marker = connection.text("SELECT value FROM meta WHERE key='web_extensions'");
    if (!marker) return db_fail(marker.error());
    if (!*marker) {
        if (auto made = connection.execute(database::extension_schema); !made) return db_fail(made.error());
        // Commits together with the tables: validate_schema expects them exactly when this row
        // exists, so one without the other would make the next open fail.
        if (auto put = connection.run("INSERT INTO meta(key,value) VALUES('web_extensions','1')"); !put) {
            return db_fail(put.error());
        }
    }
    for (const manifest::Webhook& hook : manifest.extensions.webhooks) {
        // Hook "pay" becomes user "vorlan:hook:pay"; delivery_id recognises webhook callers by
        // this prefix.
        const std::string id = "vorlan:hook:" + hook.id;
        const std::string name = "$hook:" + hook.id;
        if (auto put = connection.run(
                "INSERT OR IGNORE INTO users(id,username,password_hash,role,created) VALUES(?1,?2,'','admin',0)", id,
                name);
            !put) {
            return db_fail(put.error());
        }
    }
    if (auto done = tx->commit(); !done) return db_fail(done.error());
    return {};
}

std::expected<void, vorlan_app::Error> changed(database::Connection& connection, std::string_view owner) {
    // The first change stores 1, the next 2. The owner must already be in users, which the table
    // references.
    auto bumped = connection.run(
        "INSERT INTO web_revisions(owner,revision) VALUES(?1,1) ON CONFLICT(owner) DO UPDATE SET revision=revision+1",
        owner);
    if (!bumped) return db_fail(bumped.error());
    return {};
}

}  // namespace vorlan_app::database::extensions
