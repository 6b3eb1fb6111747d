// Route invocation with idempotency receipts.
#include <memory>
#include <variant>

#include "core/limits.hpp"
#include "database/committer.hpp"
#include "database/crypto.hpp"
#include "database/database.hpp"
#include "database/internal.hpp"
#include "json/json.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace vorlan_app::database {

namespace {

namespace runtime = vorlan_runtime::application02;

// Database::migrate repeats this limit and value_limit as the literals 128 and 4194304 in its
// final query, so they must change together.
constexpr std::size_t key_limit = 128;
constexpr std::size_t reply_limit = 1048576;
constexpr std::int64_t receipt_limit = 1024;
constexpr std::int64_t receipt_seconds = 3600;

// The test a > UINT64_MAX - b is true exactly when a + b would wrap, and it cannot overflow
// itself.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A webhook principal's delivery id: "hook:" and 64 lower-case hex digits.
// The colon keeps it outside what a client may send, so no client can take
// a delivery's receipt first.
bool delivery_id(const User& user, std::string_view request_id) {
    return user.id.starts_with("vorlan:hook:") && request_id.starts_with("hook:") && token_text(request_id.substr(5));
}

// One storage call, checked and ready to run against the database. It
// owns what it needs, so a write can wait in the committer after its
// caller moved on.
struct Call {
    const project::Project& project;
    const manifest::Route& route;
    Json arguments;
    std::string owner;
    // Receipts stay with the calling user also when storage is shared, so
    // one user's writes cannot use up everyone's receipt budget.
    std::string receipt_owner;
    std::string request_id;
    std::string request_hash;
};

// The owner's rows as a storage map, within the limits of a load.
std::expected<runtime::StorageMap, vorlan_app::Error> load(Connection& db, const std::string& owner) {
    runtime::StorageMap storage;
    auto rows = db.prepare("SELECT key,value FROM kv WHERE owner=?1 ORDER BY key");
    if (!rows) return db_fail(rows.error());
    if (auto bound = rows->bind(1, std::string_view(owner)); !bound) return db_fail(bound.error());
    std::size_t total = 0;
    while (true) {
        auto row = rows->step();
        if (!row) return db_fail(row.error());
        if (!*row) break;
        std::string value = rows->text(1);
        total += value.size();
        if (storage.size() >= key_limit || total > value_limit)
            return fail(Category::StorageLimit, "stored data exceeds limit");
        // Checked as the strict reader checks it, and kept as text: a run
        // decodes only the entries it reads.
        auto shape = json::check(value);
        VORLAN_PROPAGATE(shape);
        const runtime::StoredShape measured{saturating_sum(shape->nodes, shape->bytes), shape->depth, shape->items,
                                            shape->members, shape->compact};
        storage.insert_or_assign(rows->text(0), runtime::StoredEntry::text(std::move(value), measured));
    }
    return storage;
}

// A route whose function touches no storage: no transaction, no receipt.
std::expected<RouteReply, vorlan_app::Error> pure_call(const project::Project& project, const manifest::Route& route,
                                                       const Json& arguments) {
    auto run = runtime::execute(project.application, route.entry, arguments, std::nullopt, standard_limits);
    if (!run) return fail(Category::Text, run.error().text());
    return RouteReply{json::write(Json{{"ok", true}, {"result", std::move(run->value)}, {"steps", run->steps}})};
}

// A read route: a snapshot in a deferred transaction, never kept.
std::expected<RouteReply, vorlan_app::Error> read_call(const Database& database, const Call& call) {
    auto db = database.connection();
    VORLAN_PROPAGATE(db);
    auto tx = Transaction::begin(*db, Transaction::Mode::Deferred);
    if (!tx) return db_fail(tx.error());
    VORLAN_PROPAGATE(validate_meta(*db, call.project.manifest, false));
    auto storage = load(*db, call.owner);
    VORLAN_PROPAGATE(storage);
    const runtime::StorageMap loaded = *storage;
    auto run = runtime::execute(call.project.application, call.route.entry, call.arguments, std::move(*storage),
                                standard_limits);
    if (!run) return fail(Category::Text, run.error().text());
    if (run->storage && *run->storage != loaded) return fail(Category::Forbidden, "read-only route attempted a write");
    return RouteReply{json::write(
        Json{{"committed", false}, {"ok", true}, {"result", std::move(run->value)}, {"steps", run->steps}})};
}

struct Written {
    RouteReply reply;
    bool keep;  // false for a replay: nothing of it stays
};

// The route's argument list and whether its function touches storage.
struct Prepared {
    Json arguments;
    bool storage;
};

// Access and actor: who may call the route, then the client's arguments
// checked against the function and preceded by the actor when it takes one.
std::expected<Prepared, vorlan_app::Error> access_and_actor(const project::Project& project,
                                                            const manifest::Route& route, const Json& args,
                                                            const std::optional<User>& user) {
    if (route.access == Access::User || route.access == Access::Admin) {
        if (!user) return fail(Category::Auth, "login required");
        if (route.access == Access::Admin && user->role != Role::Admin)
            return fail(Category::Forbidden, "administrator role required");
    } else if (route.access != Access::Public) {
        // Loading admits only the three rules; anything else is never open.
        return fail(Category::Forbidden, "administrator role required");
    }

    const auto& functions = project.application.functions;
    const auto found = functions.find(route.entry);
    if (found == functions.end()) return fail(Category::ProjectRoute, "unknown function");
    const auto& function = found->second;

    if (!args.is_array()) return fail(Category::Input, "arguments must be an array");
    const std::size_t params = function.params.size();
    const std::size_t client = route.actor ? (params == 0 ? SIZE_MAX : params - 1) : params;
    if (args.size() != client) return fail(Category::Input, "wrong number of client arguments");

    Json arguments = Json::array();
    if (route.actor) {
        if (!user) return fail(Category::Auth, "actor requires a session");
        arguments.push_back(user->json());
    }
    for (const auto& arg : args) arguments.push_back(arg);
    return Prepared{std::move(arguments), function.storage};
}

// Drops expired receipts. `swept` is the second of the last sweep that
// stays, with no other connection's write since: in that second nothing has
// expired since (a receipt is stored an hour ahead), so the sweep, a walk
// over every receipt of every owner, is left out.
std::expected<void, vorlan_app::Error> sweep_receipts(Connection& db, std::int64_t time, std::int64_t& swept) {
    if (time == swept) return {};
    if (auto expired = db.run("DELETE FROM requests WHERE expires<=?1", time); !expired)
        return db_fail(expired.error());
    swept = time;
    return {};
}

// The stored reply text of an earlier call with the same request id, if
// any. It is sent as stored; the check still refuses a damaged receipt with
// the strict reader's own failure text.
std::expected<std::optional<RouteReply>, vorlan_app::Error> find_receipt(Connection& db, const Call& call) {
    auto receipt = db.prepare("SELECT request_hash,response FROM requests WHERE owner=?1 AND request_id=?2");
    if (!receipt) return db_fail(receipt.error());
    if (auto bound = receipt->bind_all(call.receipt_owner, call.request_id); !bound) return db_fail(bound.error());
    auto row = receipt->step();
    if (!row) return db_fail(row.error());
    if (!*row) return std::optional<RouteReply>{};
    if (receipt->text(0) != call.request_hash)
        return fail(Category::Conflict, "request id was used for another operation");
    RouteReply stored{receipt->text(1)};
    VORLAN_PROPAGATE(json::check(stored.text));
    return std::optional<RouteReply>{std::move(stored)};
}

// Replaces the owner's rows by what the run left, within the limit of a
// transaction.
std::expected<void, vorlan_app::Error> save_owner(Connection& db, const Call& call,
                                                  const runtime::StorageMap& storage) {
    std::vector<std::pair<const std::string*, std::string>> texts;
    texts.reserve(storage.size());
    std::size_t total = 0;
    for (const auto& [key, value] : storage) {
        texts.emplace_back(&key, value.compact([](const Json& json) { return json::write(json); }));
        total += texts.back().second.size();
        if (total > value_limit) return fail(Category::StorageLimit, "transaction exceeds 4 MiB");
    }
    if (auto cleared = db.run("DELETE FROM kv WHERE owner=?1", call.owner); !cleared) return db_fail(cleared.error());
    for (const auto& [key, text] : texts) {
        if (auto put = db.run("INSERT INTO kv(owner,key,value) VALUES(?1,?2,?3)", call.owner, *key, text); !put) {
            return db_fail(put.error());
        }
    }
    return {};
}

// Keeps the reply for replays of the same request id, within the caller's
// receipt budget.
std::expected<void, vorlan_app::Error> store_receipt(Connection& db, const Call& call, const std::string& reply_text,
                                                     std::int64_t time) {
    auto receipts = db.integer("SELECT count(*) FROM requests WHERE owner=?1", call.receipt_owner);
    if (!receipts) return db_fail(receipts.error());
    if (*receipts >= receipt_limit) return fail(Category::RateLimit, "idempotency receipt limit; retry later");
    if (auto put = db.run("INSERT INTO requests(owner,request_id,request_hash,response,expires) VALUES(?1,?2,?3,?4,?5)",
                          call.receipt_owner, call.request_id, call.request_hash, reply_text, time + receipt_seconds);
        !put) {
        return db_fail(put.error());
    }
    return {};
}

// A write route inside the caller's transaction: receipt, run, rows,
// receipt, revision.
std::expected<Written, vorlan_app::Error> write_call(Connection& db, const Call& call, std::int64_t& swept) {
    VORLAN_PROPAGATE(validate_meta(db, call.project.manifest, false));
    const std::int64_t time = static_cast<std::int64_t>(now());
    VORLAN_PROPAGATE(sweep_receipts(db, time, swept));
    auto replay = find_receipt(db, call);
    VORLAN_PROPAGATE(replay);
    if (*replay) return Written{std::move(**replay), false};

    auto storage = load(db, call.owner);
    VORLAN_PROPAGATE(storage);
    auto run = runtime::execute(call.project.application, call.route.entry, call.arguments, std::move(*storage),
                                standard_limits);
    if (!run) return fail(Category::Text, run.error().text());

    const bool written = run->storage.has_value();
    if (written) {
        VORLAN_PROPAGATE(save_owner(db, call, *run->storage));
    }
    RouteReply reply{json::write(
        Json{{"committed", written}, {"ok", true}, {"result", std::move(run->value)}, {"steps", run->steps}})};
    if (reply.text.size() > reply_limit) return fail(Category::ResponseLimit, "result exceeds 1 MiB");
    VORLAN_PROPAGATE(store_receipt(db, call, reply.text, time));
    if (written && call.project.manifest.extensions.changes) {
        VORLAN_PROPAGATE(extensions::changed(db, call.owner));
    }
    return Written{std::move(reply), true};
}

// A write route as a member of the committer's batch; its reply is kept in
// `reply` for when the COMMIT holding it has returned.
std::expected<bool, vorlan_app::Error> write_member(Connection& db, const Call& call, std::optional<RouteReply>& reply,
                                                    std::int64_t& swept) {
    auto written = write_call(db, call, swept);
    VORLAN_PROPAGATE(written);
    reply = std::move(written->reply);
    return written->keep;
}

// A write route through the committer's batch: its reply leaves only once
// the COMMIT holding it has returned.
std::expected<RouteReply, vorlan_app::Error> committed_call(const Database& database, const Call& call) {
    if (!database.committer) return fail(Category::Database, "database handle closed");
    std::optional<RouteReply> reply;
    VORLAN_PROPAGATE(database.committer->run(
        [&](Connection& db, std::int64_t& swept) { return write_member(db, call, reply, swept); }));
    return std::move(*reply);
}

// The same, answered from the committer's thread.
void submitted_call(const Database& database, Call call, Database::Answer answer) {
    struct Pending {
        Call call;
        std::optional<RouteReply> reply;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(call), std::nullopt});
    Committer::Work work = [pending](Connection& db, std::int64_t& swept) {
        return write_member(db, pending->call, pending->reply, swept);
    };
    database.committer->submit(std::move(work),
                               [pending, answer = std::move(answer)](std::expected<void, vorlan_app::Error> done,
                                                                     std::exception_ptr thrown) mutable {
                                   if (thrown) return answer(std::unexpected(vorlan_app::Error{}), thrown);
                                   if (!done) return answer(propagate(std::move(done.error())), nullptr);
                                   answer(std::move(*pending->reply), nullptr);
                               });
}

// Everything before the database: access, actor, owner, request id and
// hash. A route whose function touches no storage runs here: its reply
// comes instead of a call.
std::expected<std::variant<RouteReply, Call>, vorlan_app::Error> begin_call(const project::Project& project,
                                                                            const manifest::Route& route,
                                                                            const Json& args,
                                                                            const std::optional<User>& user,
                                                                            std::string_view request_id) {
    auto prepared = access_and_actor(project, route, args, user);
    VORLAN_PROPAGATE(prepared);
    if (!prepared->storage) return pure_call(project, route, prepared->arguments);

    if (!user) return fail(Category::Auth, "storage requires a user");
    std::string owner = project.manifest.storage_scope == Scope::Shared ? std::string(shared_owner) : user->id;
    if (route.write && !manifest::identifier(request_id) && !delivery_id(*user, request_id)) {
        return fail(Category::Input, "an idempotency request id is required");
    }
    std::string request_hash = hash(json::write(Json::array({project.project_sha256, route.id, prepared->arguments})));
    return Call{project,
                route,
                std::move(prepared->arguments),
                std::move(owner),
                user->id,
                std::string(request_id),
                std::move(request_hash)};
}
}  // namespace

std::expected<RouteReply, vorlan_app::Error> Database::invoke(const project::Project& project,
                                                              const manifest::Route& route, const Json& args,
                                                              const std::optional<User>& user,
                                                              std::string_view request_id) const {
    auto begun = begin_call(project, route, args, user, request_id);
    VORLAN_PROPAGATE(begun);
    if (auto* reply = std::get_if<RouteReply>(&*begun)) return std::move(*reply);
    const Call& call = std::get<Call>(*begun);
    return route.write ? committed_call(*this, call) : read_call(*this, call);
}

std::optional<std::expected<RouteReply, vorlan_app::Error>> Database::invoke(
    const project::Project& project, const manifest::Route& route, const Json& args, const std::optional<User>& user,
    std::string_view request_id, Answer answer) const {
    auto begun = begin_call(project, route, args, user, request_id);
    VORLAN_PROPAGATE(begun);
    if (auto* reply = std::get_if<RouteReply>(&*begun)) return std::move(*reply);
    Call& call = std::get<Call>(*begun);
    if (!route.write) return read_call(*this, call);
    if (!committer) return fail(Category::Database, "database handle closed");
    submitted_call(*this, std::move(call), std::move(answer));
    return std::nullopt;
}

}  // namespace vorlan_app::database
