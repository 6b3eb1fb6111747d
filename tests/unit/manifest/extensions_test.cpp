/*
 * Checks which connector and webhook settings a manifest may carry, how they are described, and
 * how the URI parser underneath splits and refuses text. Small builders make a manifest around one
 * connector or webhook, and outcome runs validate on it and gives "ok" or the error text. The
 * cases are chosen so that input breaking several rules shows which one is reported. The URI tests
 * call parse_uri directly, since text that parses can still be refused as a connector URL.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "manifest/manifest.hpp"

namespace {

using vorlan_app::manifest::Connector;
using vorlan_app::manifest::Manifest;
using vorlan_app::manifest::parse_uri;
using vorlan_app::manifest::Route;
using vorlan_app::manifest::Uri;
using vorlan_app::manifest::validate;
using vorlan_app::manifest::Webhook;

// Stands for success in the same column as the error texts, so one comparison covers accepted and
// refused manifests.
constexpr std::string_view ok = "ok";
constexpr std::string_view too_many = "EXTENSION: at most 16 connectors and webhooks";
constexpr std::string_view bad_url = "EXTENSION: invalid connector URL";
constexpr std::string_view bad_connector = "EXTENSION: invalid connector configuration";
constexpr std::string_view bad_test = "EXTENSION: test connector requires HTTP 127.0.0.1 without credentials";
constexpr std::string_view needs_https = "EXTENSION: connector requires HTTPS";
constexpr std::string_view bad_webhook =
    "EXTENSION: webhook requires unique id, secret env and a shared admin actor write route";

std::string outcome(const Manifest& manifest) {
    auto checked = validate(manifest);
    return checked ? std::string(ok) : checked.error().text();
}

Manifest with_connector(Connector connector) {
    Manifest manifest;
    manifest.extensions.connectors.push_back(std::move(connector));
    return manifest;
}

Manifest with_webhook(Webhook webhook) {
    Manifest manifest;
    manifest.storage_scope = vorlan_app::Scope::Shared;
    // Together with the shared scope this route meets the whole webhook rule: admin access, and
    // both write and actor set. A test can then spoil one part and know that this part caused the
    // refusal. Webhooks refer to the route by the name "hook".
    manifest.routes.push_back(Route{"hook", "hook", vorlan_app::Access::Admin, true, true});
    manifest.extensions.webhooks.push_back(std::move(webhook));
    return manifest;
}

// The rules apply in layers. A URL that does not parse is reported first, even when the id is bad
// too. Next come id, access, secret name, fragment, user info, host and length, which share one
// message. The scheme rule, or the stricter rule for a test connector, comes last.
TEST(ExtensionValidate, ConnectorRulesInOrder) {
    struct Case {
        Connector connector;
        std::string_view error;
    };
    // The prefix is 24 bytes long, 8 for the scheme and slashes, 15 for the host and 1 for the
    // path slash, so the URL has exactly 2048 bytes. That is still accepted, and one more byte is
    // refused.
    const std::string long_url = "https://api.example.com/" + std::string(2048 - 24, 'a');
    const Case cases[] = {
        {{"rates", "https://api.example.com/v1?x=1", vorlan_app::access_named("user"), std::nullopt, false}, ok},
        {{"rates", "HTTPS://api.example.com", vorlan_app::access_named("admin"), "VORLAN_TOKEN", false}, ok},
        {{"rates", "https://[2001:db8::1]:8443/x", vorlan_app::access_named("user"), std::nullopt, false}, ok},
        {{"rates", long_url, vorlan_app::access_named("user"), std::nullopt, false}, ok},
        {{"rates", long_url + "a", vorlan_app::access_named("user"), std::nullopt, false}, bad_connector},
        {{"rates", "https://api.example.com/a b", vorlan_app::access_named("user"), std::nullopt, false}, bad_url},
        {{"rates", "https://exa mple.com/", vorlan_app::access_named("user"), std::nullopt, false}, bad_url},
        {{"rates", "", vorlan_app::access_named("user"), std::nullopt, false}, bad_url},
        {{"rates", "https://x.test/%zz", vorlan_app::access_named("user"), std::nullopt, false}, bad_url},
        {{"rates", "https://x.test:80a/", vorlan_app::access_named("user"), std::nullopt, false}, bad_url},
        {{"rates", "https://[::1/", vorlan_app::access_named("user"), std::nullopt, false}, bad_url},
        {{"rates", "https://\xC3\xA4.test/", vorlan_app::access_named("user"), std::nullopt, false}, bad_url},
        // A bad URL is reported before a bad id.
        {{"", "https://x.test/a b", vorlan_app::access_named("user"), std::nullopt, false}, bad_url},
        {{"", "https://x.test", vorlan_app::access_named("user"), std::nullopt, false}, bad_connector},
        {{std::string(65, 'a'), "https://x.test", vorlan_app::access_named("user"), std::nullopt, false},
         bad_connector},
        {{"a.b", "https://x.test", vorlan_app::access_named("user"), std::nullopt, false}, bad_connector},
        {{"rates", "https://x.test", vorlan_app::access_named("public"), std::nullopt, false}, bad_connector},
        {{"rates", "https://x.test", vorlan_app::access_named("User"), std::nullopt, false}, bad_connector},
        {{"rates", "https://x.test/#top", vorlan_app::access_named("user"), std::nullopt, false}, bad_connector},
        {{"rates", "https://me@x.test/", vorlan_app::access_named("user"), std::nullopt, false}, bad_connector},
        {{"rates", "https://x.test", vorlan_app::access_named("user"), "VORLAN_", false}, ok},
        {{"rates", "https://x.test", vorlan_app::access_named("user"), "VORLAN_" + std::string(73, 'A'), false}, ok},
        {{"rates", "https://x.test", vorlan_app::access_named("user"), "VORLAN_" + std::string(74, 'A'), false},
         bad_connector},
        {{"rates", "https://x.test", vorlan_app::access_named("user"), "VORLAN_token", false}, bad_connector},
        {{"rates", "https://x.test", vorlan_app::access_named("user"), "TOKEN_VORLAN", false}, bad_connector},
        {{"rates", "https://:443/", vorlan_app::access_named("user"), std::nullopt, false}, bad_connector},
        {{"rates", "http://api.example.com/", vorlan_app::access_named("user"), std::nullopt, false}, needs_https},
        {{"rates", "ftp://api.example.com/", vorlan_app::access_named("user"), std::nullopt, false}, needs_https},
        {{"rates", "http://api.example.com/", vorlan_app::access_named("user"), std::nullopt, true}, bad_test},
        {{"rates", "https://127.0.0.1/", vorlan_app::access_named("user"), std::nullopt, true}, bad_test},
        {{"rates", "http://127.0.0.1:8080/any/path?q=1", vorlan_app::access_named("user"), std::nullopt, true}, ok},
        {{"rates", "HTTP://127.0.0.1", vorlan_app::access_named("user"), std::nullopt, true}, ok},
        {{"rates", "http://127.0.0.1:8080/", vorlan_app::access_named("user"), "VORLAN_TOKEN", true}, bad_test},
        {{"rates", "http://localhost:8080/", vorlan_app::access_named("user"), std::nullopt, true}, bad_test},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(with_connector(c.connector)), c.error) << c.connector.url;
}

// Every form a URI may take: those that parse but name no host are refused as
// a configuration, after the checks that come before the authority rule.
TEST(ExtensionValidate, UrlFormsWithoutHost) {
    struct Case {
        std::string_view url;
        bool loopback_test;
        std::string_view error;
    };
    const Case cases[] = {
        // Scheme without "//": path-rootless, path-absolute, path-empty.
        {"mailto:x", false, bad_connector},
        {"urn:example:x", false, bad_connector},
        {"https:example.com", false, bad_connector},
        {"https:example.com/v1?x=1", false, bad_connector},
        {"https:/v1/rates", false, bad_connector},
        {"https:/", false, bad_connector},
        {"https:", false, bad_connector},
        {"https:?x=1", false, bad_connector},
        {"http:127.0.0.1", true, bad_connector},
        // "//" with an empty authority.
        {"https:///path", false, bad_connector},
        {"https://", false, bad_connector},
        {"https://?x=1", false, bad_connector},
        {"http:///", true, bad_connector},
        // Authority form: a bare host and port.
        {"api.example.com:443", false, bad_connector},
        {"api.example.com", false, bad_connector},
        {"127.0.0.1:8080", true, bad_connector},
        {"[2001:db8::1]:443", false, bad_connector},
        // Path form.
        {"/v1/rates", false, bad_connector},
        {"/", false, bad_connector},
        {"/v1?x=1", true, bad_connector},
        // The earlier rules still come first.
        {"mailto:me@x.test", false, bad_connector},
        {"urn:x#frag", false, bad_connector},
        // Not a URI of any form.
        {"mailto:a b", false, bad_url},
        {"https:/a b", false, bad_url},
        {"https:%zz", false, bad_url},
        {"1https:x", false, bad_url},
        {":x", false, bad_url},
        {"https:\\x.test", false, bad_url},
        {"a b:443", false, bad_url},
    };
    for (const auto& c : cases) {
        const Connector connector{"rates", std::string(c.url), vorlan_app::access_named("user"), std::nullopt,
                                  c.loopback_test};
        EXPECT_EQ(outcome(with_connector(connector)), c.error) << c.url;
    }
}

TEST(ExtensionValidate, CountsAndSharedIdentifiers) {
    Manifest manifest = with_webhook({"h0", "hook", "VORLAN_SECRET"});
    // Drops the webhook but keeps the shared scope and the route, which the webhooks added below
    // need.
    manifest.extensions.webhooks.clear();
    for (int i = 0; i < 16; ++i) {
        manifest.extensions.connectors.push_back(
            {"c" + std::to_string(i), "https://x.test", vorlan_app::access_named("user"), {}, false});
        // Each webhook gets its own secret name, because a repeated one would be refused and hide
        // the result of the count.
        manifest.extensions.webhooks.push_back({"h" + std::to_string(i), "hook", "VORLAN_SECRET_" + std::to_string(i)});
    }
    // Sixteen of each kind, 32 in all, pass, so the limit holds for each list and not for their
    // sum.
    EXPECT_EQ(outcome(manifest), ok);
    manifest.extensions.connectors.push_back({"c16", "https://x.test", vorlan_app::access_named("user"), {}, false});
    EXPECT_EQ(outcome(manifest), too_many);
    // Back to 16 connectors, so that the 17th webhook alone is over the limit.
    manifest.extensions.connectors.pop_back();
    manifest.extensions.webhooks.push_back({"h16", "hook", "VORLAN_SECRET_16"});
    EXPECT_EQ(outcome(manifest), too_many);

    Manifest twice = with_connector({"same", "https://x.test", vorlan_app::access_named("user"), {}, false});
    twice.extensions.connectors.push_back({"same", "https://y.test", vorlan_app::access_named("user"), {}, false});
    EXPECT_EQ(outcome(twice), bad_connector);

    // Ids are unique across both lists, not just within one. When a connector and a webhook share
    // an id, the webhook's message is the one reported.
    Manifest shared = with_webhook({"same", "hook", "VORLAN_SECRET"});
    shared.extensions.connectors.push_back({"same", "https://x.test", vorlan_app::access_named("user"), {}, false});
    EXPECT_EQ(outcome(shared), bad_webhook);
}

TEST(ExtensionValidate, WebhookRules) {
    EXPECT_EQ(outcome(with_webhook({"payments", "hook", "VORLAN_SECRET"})), ok);
    EXPECT_EQ(outcome(with_webhook({"pay ments", "hook", "VORLAN_SECRET"})), bad_webhook);
    EXPECT_EQ(outcome(with_webhook({"payments", "hook", "SECRET_VORLAN"})), bad_webhook);
    EXPECT_EQ(outcome(with_webhook({"payments", "other", "VORLAN_SECRET"})), bad_webhook);
    auto personal = with_webhook({"payments", "hook", "VORLAN_SECRET"});
    personal.storage_scope = vorlan_app::Scope::Personal;
    EXPECT_EQ(outcome(personal), bad_webhook);
    // Each pass starts from a fresh valid manifest and weakens one property of the route, so no
    // single property can make up for another. The flag is printed to tell which one was let
    // through.
    for (int flag = 0; flag < 3; ++flag) {
        auto weak = with_webhook({"payments", "hook", "VORLAN_SECRET"});
        if (flag == 0) weak.routes[0].access = vorlan_app::Access::User;
        if (flag == 1) weak.routes[0].write = false;
        if (flag == 2) weak.routes[0].actor = false;
        EXPECT_EQ(outcome(weak), bad_webhook) << flag;
    }
    auto twice = with_webhook({"payments", "hook", "VORLAN_SECRET"});
    // The secret differs here, so the repeated id alone must cause the refusal.
    twice.extensions.webhooks.push_back({"payments", "hook", "VORLAN_OTHER"});
    EXPECT_EQ(outcome(twice), bad_webhook);
    // One secret signing for two webhooks would let a delivery for one be replayed to the other.
    auto one_secret = with_webhook({"payments", "hook", "VORLAN_SECRET"});
    one_secret.extensions.webhooks.push_back({"refunds", "hook", "VORLAN_SECRET"});
    EXPECT_EQ(outcome(one_secret), bad_webhook);
    // Changing nothing but the secret name turns the refusal into success, which shows that two
    // webhooks may share a route.
    one_secret.extensions.webhooks[1].secret_env = "VORLAN_REFUNDS";
    EXPECT_EQ(outcome(one_secret), ok);
}

TEST(ExtensionDescribe, ShowsOnlyIdsAndAccess) {
    EXPECT_EQ(vorlan_app::json::write(vorlan_app::manifest::Extensions{}.describe()),
              R"({"changes":false,"connectors":[],"files":false,"webhooks":[]})");
    vorlan_app::manifest::Extensions settings;
    settings.files = true;
    // URLs, secret names and the test flag must not appear in the output; a connector shows its id
    // and access, a webhook its id alone. Connectors keep the order they were stored in, so rates
    // stays ahead of local, while the keys of each object are sorted.
    settings.connectors = {{"rates", "https://x.test", vorlan_app::access_named("user"), "VORLAN_TOKEN", false},
                           {"local", "http://127.0.0.1", vorlan_app::access_named("admin"), {}, true}};
    // Both name the same secret, which validate refuses, yet describe lists them: it reports the
    // settings without judging them.
    settings.webhooks = {{"pay", "hook", "VORLAN_SECRET"}, {"ship", "hook", "VORLAN_SECRET"}};
    EXPECT_EQ(vorlan_app::json::write(settings.describe()),
              R"({"changes":false,"connectors":[{"access":"user","id":"rates"},{"access":"admin","id":"local"}],)"
              R"("files":true,"webhooks":["pay","ship"]})");
}

TEST(UriParse, FormsAndParts) {
    // Parts are returned without their delimiters and otherwise as written: the host keeps its
    // capitals, %20 is not decoded and the port stays text. The first ? starts the query, so a
    // later / or ? belongs to it, up to the #.
    const auto full = parse_uri("https://user:pw@Example.COM:8443/a/b%20c?x=1&y=/?#frag");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->form, Uri::Form::Absolute);
    EXPECT_EQ(full->scheme, "https");
    EXPECT_EQ(full->userinfo, "user:pw");
    EXPECT_EQ(full->host, "Example.COM");
    EXPECT_EQ(full->port, "8443");
    EXPECT_EQ(full->path, "/a/b%20c");
    EXPECT_EQ(full->query, "x=1&y=/?");
    EXPECT_EQ(full->fragment, "frag");
    EXPECT_EQ(parse_uri("/only/path?q")->form, Uri::Form::Path);
    // This text would also fit a scheme followed by a path, since a scheme may contain dots.
    // Digits after the colon make it a host and port, whereas h:x below has no valid port.
    EXPECT_EQ(parse_uri("host.test:80")->form, Uri::Form::Authority);
    const auto rootless = parse_uri("urn:example:x?q#f");
    ASSERT_TRUE(rootless);
    EXPECT_EQ(rootless->form, Uri::Form::Absolute);
    EXPECT_EQ(rootless->scheme, "urn");
    EXPECT_EQ(rootless->host, "");
    EXPECT_EQ(rootless->path, "example:x");
    EXPECT_EQ(rootless->query, "q");
    EXPECT_EQ(rootless->fragment, "f");
    // The third slash already belongs to the path, so the authority between the second and third
    // is empty. The parser accepts this and leaves it to validate to refuse the missing host.
    const auto empty_authority = parse_uri("https:///p");
    ASSERT_TRUE(empty_authority);
    EXPECT_EQ(empty_authority->form, Uri::Form::Absolute);
    EXPECT_EQ(empty_authority->host, "");
    EXPECT_EQ(empty_authority->path, "/p");
    // The brackets stay part of the host, so code that compares or connects to it has to expect
    // them.
    EXPECT_EQ(parse_uri("[::ffff:1.2.3.4]:1")->host, "[::ffff:1.2.3.4]");
    // The bracketed addresses fail for different reasons: two groups without ::, a second ::, nine
    // groups, an octet above 255 and an octet with a leading zero. A percent sign needs two hex
    // digits after it, so %4 before the end is refused.
    for (const char* bad : {"https://h/a\\b", "https://h/<x>", "https://h/a|b", "https://[1:2]/", "https://[::1::2]/",
                            "https://[1:2:3:4:5:6:7:8:9]/", "h:/a b", "h:x%", "https://h/\x01", "https://h/{x}",
                            "https://h/%4", "https://[::1.2.3.256]/", "https://[::01.2.3.4]/"}) {
        EXPECT_FALSE(parse_uri(bad).has_value()) << bad;
    }
    for (const char* good : {"https://h", "https://h:", "https://h/", "https://[1:2:3:4:5:6:7:8]/",
                             "https://[v1.x:y]/", "https://1.2.3.4/", "https://h/a:@!$&'()*+,;=-._~",
                             "s+v.1-x://h", "/", "/a//b", "http:/h", "h:x", "https://", "mailto:x"}) {
        EXPECT_TRUE(parse_uri(good).has_value()) << good;
    }
}

}  // namespace
