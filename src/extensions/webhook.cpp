// Signed webhook deliveries, run as the webhook's principal.
#include <limits>
#include <utility>

#include "database/crypto.hpp"
#include "extensions/extensions.hpp"
#include "extensions/internal.hpp"
#include "json/json.hpp"

namespace vorlan_app::extensions {

// "hook:" fails the client identifier rule, so no signed-in client can
// claim a delivery's receipt ahead of it.
std::string webhook_request_id(std::string_view webhook_id, std::string_view event_id) {
    // The same webhook and event give the same request id, so a repeated delivery is recognisable
    // as one; hashing keeps its length fixed.
    return "hook:" + database::hash(std::string(webhook_id) + ":" + std::string(event_id));
}

std::expected<Json, Error> webhook(const database::Database& database, const project::Project& project,
                                   std::string_view webhook_id, std::string_view timestamp, std::string_view signature,
                                   std::string_view raw_body, const Json& body) {
    try {
        const manifest::Webhook* hook = nullptr;
        for (const manifest::Webhook& candidate : project.manifest.extensions.webhooks)
            if (candidate.id == webhook_id) {
                hook = &candidate;
                break;
            }
        if (hook == nullptr) return fail(Category::NotFound, "webhook not configured");

        std::uint64_t clock = database::now();
        // A clock value above the signed maximum is capped, since the plain cast would make it
        // negative.
        auto now = static_cast<std::int64_t>(
            std::min<std::uint64_t>(clock, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
        // The signature takes the place of a login, so it is verified before any member of the
        // body is looked at.
        VORLAN_PROPAGATE(verify_signature(timestamp, signature, raw_body, hook->secret_env, now));

        VORLAN_PROPAGATE(obj(body, {"id", "args"}));
        auto event = text(body, "id");
        VORLAN_PROPAGATE(event);
        if (!manifest::identifier(*event)) return fail(Category::Input, "invalid event id");

        // Stands in for a signed-in user and is built anew for each delivery: a webhook with id
        // "orders" runs as "vorlan:hook:orders" with the admin role.
        database::User principal{"vorlan:hook:" + hook->id, "$hook:" + hook->id, Role::Admin};
        const manifest::Route* route = nullptr;
        for (const manifest::Route& candidate : project.manifest.routes)
            if (candidate.id == hook->route) {
                route = &candidate;
                break;
            }
        // Loading guarantees the route; a missing one is a configuration fault.
        if (route == nullptr) return fail(Category::NotFound, "webhook not configured");

        // at("args") finds its key, because obj() has already required exactly id and args.
        auto reply = database.invoke(project, *route, body.at("args"), principal,
                                     webhook_request_id(hook->id, *event));
        VORLAN_PROPAGATE(reply);
        // The reply is not passed on; only its result is looked at.
        auto value = json::parse(reply->text);
        VORLAN_PROPAGATE(value);
        // Only an explicit refusal such as {"result": {"ok": false}} turns into an error. A reply
        // without a result, with a result that is no object, or with an ok that is missing or not
        // a boolean counts as accepted.
        if (value->is_object()) {
            auto result = value->find("result");
            if (result != value->end() && result->is_object()) {
                auto ok = result->find("ok");
                if (ok != result->end() && ok->is_boolean() && !ok->get<bool>())
                    return fail(Category::Input, "webhook rejected by application");
            }
        }
        return Json{{"ok", true}};
    } catch (const std::exception& error) {
        // Exceptions from JSON access or allocation become an ordinary error reply, as in
        // dispatch().
        return fail(Category::Input, error.what());
    }
}

}  // namespace vorlan_app::extensions
