// Webhook deliveries through Database::invoke against a real database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "database/crypto.hpp"
#include "extensions/internal.hpp"
#include "host.hpp"

namespace {

using namespace test_host;
using vorlan_app::extensions::hmac_sha256_hex;
using vorlan_app::manifest::Webhook;

// The manifest carries the name of this variable, not the secret itself.
constexpr const char* secret_env = "VORLAN_TEST_LEDGER_SECRET";
const std::string secret = "s3cr3t-s3cr3t-s3cr3t-s3cr3t-s3cr3t";

// Fixture for a project with one hook, payments, that feeds the ingest route. deliver() plays the
// sender, and total() reads back what the deliveries stored.
class Webhooks : public Host {
protected:
    void SetUp() override {
        ASSERT_EQ(::setenv(secret_env, secret.c_str(), 1), 0);
        // Shared scope lets total() and the signed-in client see the sum that deliveries change.
        // The hook has to be in settings before open(), which assembles the project and opens the
        // database.
        settings = manifest(true);
        settings.extensions.webhooks = {Webhook{"payments", "ingest", secret_env}};
        open();
    }
    void TearDown() override {
        ::unsetenv(secret_env);
        // This override replaces the base version, so it must call it, or the database would not
        // be closed and the temporary directory would stay behind.
        Host::TearDown();
    }
    // Signs with the real clock, because webhook() is given no time of its own. The raw text is
    // signed and passed on next to its parsed form.
    std::expected<Json, vorlan_app::Error> deliver(const std::string& raw, const std::string& hook = "payments") {
        std::string timestamp = std::to_string(vorlan_app::database::now());
        std::string signature = hmac_sha256_hex(secret, timestamp + "." + raw);
        // With exceptions turned off, malformed text gives a discarded value instead of throwing.
        auto parsed = Json::parse(raw, nullptr, false);
        return vorlan_app::extensions::webhook(*database, project, hook, timestamp, signature, raw, parsed);
    }
    std::int64_t total() {
        // Reads as the hook's own user. The request id is empty, which this reading route accepts
        // although ingest demands one.
        User reader{"vorlan:hook:payments", "$hook:payments", vorlan_app::Role::Admin};
        auto reply = database->invoke(project, project.manifest.routes[1], Json::array(), reader, "");
        EXPECT_TRUE(reply.has_value()) << reply.error();
        if (!reply) return -1;
        auto value = vorlan_app::json::parse(reply->text);
        EXPECT_TRUE(value.has_value()) << reply->text;
        // The Int result arrives as a JSON string, hence the conversion from text.
        return value ? std::stoll(value->at("result").get<std::string>()) : -1;
    }
};

TEST_F(Webhooks, DeliveryRunsOnceAndReplays) {
    // No delivery has been made yet, so opening the database is what creates the hook's user row.
    EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE id='vorlan:hook:payments' AND role='admin'"), 1);
    const std::string event = R"({"id":"evt_1","args":["7"]})";
    EXPECT_EQ(outcome(deliver(event)), R"({"ok":true})");
    EXPECT_EQ(total(), 7);
    EXPECT_EQ(outcome(deliver(event)), R"({"ok":true})");
    EXPECT_EQ(total(), 7);  // the replay did not run the route again
    // The same event id with other arguments is a conflict and not a replay, so the amount 8 is
    // not added.
    EXPECT_EQ(outcome(deliver(R"({"id":"evt_1","args":["8"]})")),
              "CONFLICT: request id was used for another operation");
    // An Int argument may be a string or a number: "7" and 8 are both taken, and 7 + 8 gives 15.
    EXPECT_EQ(outcome(deliver(R"({"id":"evt_2","args":[8]})")), R"({"ok":true})");
    EXPECT_EQ(total(), 15);
    // The delivery's change is counted for the shared owner.
    EXPECT_EQ(scalar("SELECT revision FROM web_revisions WHERE owner='vorlan:shared'"), 2);
}

TEST_F(Webhooks, RejectedEventReplaysItsRejection) {
    const std::string event = R"({"id":"evt-neg","args":["-1"]})";
    EXPECT_EQ(outcome(deliver(event)), "INPUT: webhook rejected by application");
    EXPECT_EQ(outcome(deliver(event)), "INPUT: webhook rejected by application");
    // The rejection itself is kept as a receipt: two deliveries leave one row, and the second is
    // answered with the same error.
    EXPECT_EQ(scalar("SELECT count(*) FROM requests"), 1);
    EXPECT_EQ(total(), 0);
}

TEST_F(Webhooks, BodyAndIdChecks) {
    struct Case {
        std::string raw;
        std::string error;
    };
    // Each body is correctly signed, so the errors come from the later checks. In the last case
    // the arguments are an array but empty, while ingest needs an amount from the client; the
    // actor is not counted as a client argument.
    const Case cases[] = {
        {R"([1])", "INPUT: object required"},
        {R"({"id":"e"})", "INPUT: missing or unexpected field"},
        {R"({"id":"e","args":[],"extra":1})", "INPUT: missing or unexpected field"},
        {R"({"id":5,"args":[]})", "INPUT: id must be a string"},
        {R"({"id":"e.1","args":[]})", "INPUT: invalid event id"},
        {R"({"id":"","args":[]})", "INPUT: invalid event id"},
        {R"({"id":"e","args":{}})", "INPUT: arguments must be an array"},
        {R"({"id":"e","args":[]})", "INPUT: wrong number of client arguments"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(deliver(c.raw)), c.error) << c.raw;
    EXPECT_EQ(outcome(deliver(R"({"id":"e","args":[]})", "unknown")), "NOT_FOUND: webhook not configured");
    // The hook is looked up before the signature is checked: an empty signature gives NOT_FOUND
    // for an unknown hook and FORBIDDEN for a known one.
    EXPECT_EQ(outcome(vorlan_app::extensions::webhook(*database, project, "unknown", "", "", "", Json())),
              "NOT_FOUND: webhook not configured");
    EXPECT_EQ(outcome(vorlan_app::extensions::webhook(*database, project, "payments", "", "", "", Json())),
              "FORBIDDEN: invalid webhook signature");
}

TEST_F(Webhooks, SignatureOverTheRawBytes) {
    const std::string raw = R"({"id":"evt_3","args":["1"]})";
    std::string timestamp = std::to_string(vorlan_app::database::now());
    std::string signature = hmac_sha256_hex(secret, timestamp + "." + raw);
    // The parsed value stays the same in both calls, so the raw text alone decides the outcome.
    Json parsed = Json::parse(raw);
    // The same event written differently does not carry the signature.
    EXPECT_EQ(outcome(vorlan_app::extensions::webhook(*database, project, "payments", timestamp, signature,
                                                      R"({"args":["1"],"id":"evt_3"})", parsed)),
              "FORBIDDEN: invalid webhook signature");
    EXPECT_EQ(total(), 0);
    ::unsetenv(secret_env);
    EXPECT_EQ(outcome(vorlan_app::extensions::webhook(*database, project, "payments", timestamp, signature, raw, parsed)),
              "EXTENSION_CONFIG: required secret is not configured");
}

// A signed-in client must not be able to take a delivery's receipt first:
// the delivery's request id is outside what clients may send.
TEST_F(Webhooks, ClientCannotPreemptADelivery) {
    User admin = add_user("root", "admin");
    // A client may use this hash as a request id, and the call goes through with amount 1. It does
    // not occupy the delivery's id, so the event still adds its 5 and the total is 6.
    std::string guessed = vorlan_app::database::hash("payments:evt_9");
    auto client = database->invoke(project, project.manifest.routes[0], Json::array({"1"}), admin, guessed);
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(outcome(deliver(R"({"id":"evt_9","args":["5"]})")), R"({"ok":true})");
    EXPECT_EQ(total(), 6);
    // The real id fails the identifier rule that client ids must meet, so even an admin who knows
    // it is turned away before the route runs.
    std::string hook_id = vorlan_app::extensions::webhook_request_id("payments", "evt_9");
    EXPECT_FALSE(vorlan_app::manifest::identifier(hook_id));
    auto forged = database->invoke(project, project.manifest.routes[0], Json::array({"1"}), admin, hook_id);
    ASSERT_FALSE(forged.has_value());
    EXPECT_EQ(forged.error(), "INPUT: an idempotency request id is required");
}

}  // namespace
