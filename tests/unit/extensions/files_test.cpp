// Files and the change cursor against a real SQLite database.
#include <gtest/gtest.h>

#include <string>

#include "database/crypto.hpp"
#include "extensions/internal.hpp"
#include "host.hpp"

namespace {

using namespace test_host;
using vorlan_app::database::hash;
using vorlan_app::extensions::base64_encode;

// One message covers a bad id, name, type or encoded length, so the cases below cannot tell from
// it which of them was at fault.
const std::string bad_metadata = "INPUT: invalid file metadata or size (256 KiB maximum)";

// Encodes data itself and so always yields valid Base64. Cases that need broken Base64 or wrong
// field types build their JSON by hand.
Json put_body(const std::string& id, const std::string& name, const std::string& mime, const std::string& data) {
    return Json{{"id", id}, {"name", name}, {"mime", mime}, {"base64", base64_encode(data)}};
}

// Opens a host with two ordinary users, so that each rule can be checked for the owner and for
// somebody else. Results are compared as text, either the reply's JSON or the error.
class Files : public Host {
protected:
    void SetUp() override {
        open();
        alice = add_user("alice");
        bob = add_user("bob");
    }
    // The defaults describe one small text file. Calling put() twice with the same id is therefore
    // a replay, and changing one argument makes a conflict.
    std::string put(const User& user, const std::string& id, const std::string& name = "a.txt",
                    const std::string& data = "hello", const std::string& mime = "text/plain") {
        return outcome(call(user, "/ext/files/put", put_body(id, name, mime, data)));
    }
    // On failure it records the error and returns an empty string, since ASSERT_* cannot be used
    // in a function that returns a value.
    std::string cursor(const User& user) {
        auto reply = call(user, "/ext/changes", Json::object());
        EXPECT_TRUE(reply.has_value()) << reply.error();
        return reply ? reply->at("cursor").get<std::string>() : "";
    }
    std::int64_t revision(const User& user) {
        // A user without a row in web_revisions counts as revision 0, which is the state before
        // any change.
        return scalar("SELECT coalesce((SELECT revision FROM web_revisions WHERE owner=?1),0)", user.id);
    }
    // Puts a file row of `bytes` zero bytes directly, to fill quotas fast.
    void fill(const User& user, const std::string& id, std::int64_t bytes) {
        // Goes straight to the table, past the put handler and its limits. The stored hash 'x' is
        // no real digest, so these rows serve only for counts and sizes.
        auto connection = database->connection();
        ASSERT_TRUE(connection.has_value());
        auto done = connection->run(
            "INSERT INTO web_files(owner,id,name,mime,data,sha256,created) VALUES(?1,?2,'f','text/plain',zeroblob(?3),'x',0)",
            user.id, id, bytes);
        ASSERT_TRUE(done.has_value()) << done.error().message;
    }
    User alice, bob;
};

TEST_F(Files, PutListGetDelete) {
    // The length must be given because the data begins with a zero byte; without it the string
    // would end there and be empty. The bytes 00 01 70 6e 67 ff encode to "AAFwbmf/", the text
    // expected from get below.
    std::string data("\x00\x01png\xff", 6);
    std::string digest = hash(data);
    EXPECT_EQ(put(alice, "pic", "Bild \xc3\xbc.png", data, "image/png"),
              Json({{"bytes", 6}, {"id", "pic"}, {"ok", true}, {"replayed", false}, {"sha256", digest}}).dump());
    EXPECT_EQ(put(alice, "notes"), Json({{"bytes", 5}, {"id", "notes"}, {"ok", true}, {"replayed", false},
                                         {"sha256", hash("hello")}}).dump());

    auto listed = call(alice, "/ext/files/list", Json::object());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    const Json& files = listed->at("files");
    // The list runs from oldest to newest: "pic" was stored first and leads, unless both fall in
    // one second, when "notes" sorts before it.
    ASSERT_EQ(files.size(), 2u);
    // Same creation second: ties go by id.
    EXPECT_EQ(files[0].at("id"), files[0].at("created") == files[1].at("created") ? "notes" : "pic");
    for (const Json& entry : files) {
        // The exact number of fields would catch an addition to the entries, such as the file's
        // content.
        EXPECT_EQ(entry.size(), 6u);
        EXPECT_TRUE(entry.at("created").is_number_integer());
        EXPECT_TRUE(entry.at("bytes").is_number_integer());
    }

    EXPECT_EQ(outcome(call(alice, "/ext/files/get", Json{{"id", "pic"}})),
              Json({{"file", {{"base64", "AAFwbmf/"}, {"mime", "image/png"}, {"name", "Bild \xc3\xbc.png"},
                              {"sha256", digest}}},
                    {"ok", true}}).dump());
    // Files are personal: bob sees none of alice's.
    EXPECT_EQ(outcome(call(bob, "/ext/files/get", Json{{"id", "pic"}})), "NOT_FOUND: file not found");
    EXPECT_EQ(outcome(call(bob, "/ext/files/list", Json::object())), R"({"files":[],"ok":true})");
    // Deleting what one does not own is no error and only reports false. That alice can still
    // delete "pic" afterwards shows that bob's call left it in place.
    EXPECT_EQ(outcome(call(bob, "/ext/files/delete", Json{{"id", "pic"}})), R"({"deleted":false,"ok":true})");

    EXPECT_EQ(outcome(call(alice, "/ext/files/delete", Json{{"id", "pic"}})), R"({"deleted":true,"ok":true})");
    EXPECT_EQ(outcome(call(alice, "/ext/files/get", Json{{"id", "pic"}})), "NOT_FOUND: file not found");
    // Only "notes" remains.
    EXPECT_EQ(scalar("SELECT count(*) FROM web_files"), 1);
}

TEST_F(Files, ReplayAndConflict) {
    ASSERT_EQ(put(alice, "doc"), Json({{"bytes", 5}, {"id", "doc"}, {"ok", true}, {"replayed", false},
                                       {"sha256", hash("hello")}}).dump());
    // Remembered so that the replay can be shown to leave it as it was.
    std::int64_t after_first = revision(alice);
    EXPECT_EQ(put(alice, "doc"), Json({{"bytes", 5}, {"id", "doc"}, {"ok", true}, {"replayed", true},
                                       {"sha256", hash("hello")}}).dump());
    EXPECT_EQ(revision(alice), after_first);  // a replay changes nothing
    EXPECT_EQ(scalar("SELECT count(*) FROM web_files"), 1);
    // Name, content and type are changed one at a time, and each alone is enough for a conflict.
    // Nothing is overwritten.
    EXPECT_EQ(put(alice, "doc", "b.txt"), "CONFLICT: file id already used");
    EXPECT_EQ(put(alice, "doc", "a.txt", "hellO"), "CONFLICT: file id already used");
    EXPECT_EQ(put(alice, "doc", "a.txt", "hello", "application/octet-stream"), "CONFLICT: file id already used");
    // The same id is free for another user.
    EXPECT_NE(put(bob, "doc", "b.txt").find("\"replayed\":false"), std::string::npos);
}

TEST_F(Files, PutChecksInOrder) {
    struct Case {
        Json body;
        std::string error;
    };
    const std::string ok64 = base64_encode("x");
    // Several bodies have more than one fault, and the message shows which check comes first: the
    // number of fields, then the types in the order id, name, mime, base64, then the metadata,
    // then decoding. "eA" lacks its padding, and "eB==" has leftover bits that are not zero, where
    // "eA==" is the proper form of "x". 262144 bytes take 87382 * 4 = 349528 characters, so 349529
    // already fails as metadata. 262145 bytes encode to the same 349528 and are caught only after
    // decoding, with a message of their own.
    const Case cases[] = {
        {Json::array(), "INPUT: object required"},
        {Json{{"id", "a"}, {"name", "n"}, {"mime", "text/plain"}}, "INPUT: missing or unexpected field"},
        {Json{{"id", "a"}, {"name", "n"}, {"mime", "text/plain"}, {"base64", ok64}, {"x", 1}},
         "INPUT: missing or unexpected field"},
        {Json{{"id", 1}, {"name", 2}, {"mime", "text/plain"}, {"base64", ok64}}, "INPUT: id must be a string"},
        {Json{{"id", "a"}, {"name", 2}, {"mime", 3}, {"base64", ok64}}, "INPUT: name must be a string"},
        {Json{{"id", "a"}, {"name", "n"}, {"mime", 3}, {"base64", 4}}, "INPUT: mime must be a string"},
        {Json{{"id", "a"}, {"name", "n"}, {"mime", "text/plain"}, {"base64", nullptr}}, "INPUT: base64 must be a string"},
        {put_body("a.b", "n", "text/plain", "x"), bad_metadata},
        {put_body(std::string(65, 'a'), "n", "text/plain", "x"), bad_metadata},
        {put_body("a", "", "text/plain", "x"), bad_metadata},
        {put_body("a", std::string(161, 'n'), "text/plain", "x"), bad_metadata},
        {put_body("a", "a/b", "text/plain", "x"), bad_metadata},
        {put_body("a", "a\tb", "text/plain", "x"), bad_metadata},
        {put_body("a", "a\xc2\x85", "text/plain", "x"), bad_metadata},
        {put_body("a", "n", "Text/Plain", "x"), bad_metadata},
        {put_body("a", "n", "image/gif", "x"), bad_metadata},
        {Json{{"id", "a"}, {"name", "n"}, {"mime", "text/plain"}, {"base64", std::string(349529, 'A')}}, bad_metadata},
        // Metadata is judged before the Base64 text.
        {Json{{"id", "a.b"}, {"name", "n"}, {"mime", "text/plain"}, {"base64", "!"}}, bad_metadata},
        {Json{{"id", "a"}, {"name", "n"}, {"mime", "text/plain"}, {"base64", "eA"}}, "INPUT: invalid base64"},
        {Json{{"id", "a"}, {"name", "n"}, {"mime", "text/plain"}, {"base64", "eB=="}}, "INPUT: invalid base64"},
        {Json{{"id", "a"}, {"name", "n"}, {"mime", "text/plain"}, {"base64", "eA==\n"}}, "INPUT: invalid base64"},
        {put_body("a", "n", "text/plain", std::string(262145, 'z')), "INPUT: file exceeds 256 KiB"},
    };
    // The body is cut to 120 characters in a failure message because some are hundreds of
    // thousands long.
    for (const Case& c : cases) EXPECT_EQ(outcome(call(alice, "/ext/files/put", c.body)), c.error) << c.body.dump().substr(0, 120);
    // No refused request may leave a file behind or move the revision.
    EXPECT_EQ(scalar("SELECT count(*) FROM web_files"), 0);
    EXPECT_EQ(revision(alice), 0);

    // Both limits are inclusive: a name of 160 characters and a file of 262144 bytes are accepted
    // together. Below, empty content is fine, although an empty name was refused above.
    EXPECT_NE(put(alice, "big", std::string(160, 'n'), std::string(262144, 'z')).find("\"bytes\":262144"),
              std::string::npos);
    EXPECT_NE(put(alice, "empty", "e", "").find("\"bytes\":0"), std::string::npos);
}

TEST_F(Files, CountQuota) {
    // One row fewer than the limit, each of one byte, so that the byte quota plays no part.
    for (int i = 0; i < 127; ++i) fill(alice, "f" + std::to_string(i), 1);
    EXPECT_NE(put(alice, "last").find("\"replayed\":false"), std::string::npos);  // the 128th
    // The 129th file is refused for the count alone, as it would add just one byte.
    EXPECT_EQ(put(alice, "tiny", "t", "x"), "RATE_LIMIT: file count or storage quota reached");
    // A replay at the cap still succeeds.
    EXPECT_NE(put(alice, "last").find("\"replayed\":true"), std::string::npos);
    // The count is kept per owner, so bob can store the very file alice was refused.
    EXPECT_NE(put(bob, "tiny", "t", "x").find("\"replayed\":false"), std::string::npos);
    EXPECT_EQ(scalar("SELECT count(*) FROM web_files WHERE owner=?1", alice.id), 128);
}

TEST_F(Files, ByteQuotas) {
    // 8388608 is 8 MiB; leaving 5 bytes free lets "12345" fill the quota exactly, after which a
    // single byte is too many.
    fill(alice, "bulk", 8388608 - 5);
    EXPECT_NE(put(alice, "fits", "f", "12345").find("\"replayed\":false"), std::string::npos);  // exactly 8 MiB
    EXPECT_EQ(put(alice, "over", "o", "1"), "RATE_LIMIT: file count or storage quota reached");

    // The whole database: 32 MiB over all owners.
    User carol = add_user("carol"), dave = add_user("dave");
    fill(bob, "bulk", 8388608);
    fill(carol, "bulk", 8388608);
    // Alice, bob and carol are full and dave is one byte short: 4 * 8388608 - 1 = 33554431, one
    // below 32 MiB.
    fill(dave, "bulk", 8388608 - 1);
    User erin = add_user("erin");
    // Erin has no files of her own, so only the total can refuse her: two bytes would pass it, one
    // fits exactly, and the next one is refused again.
    EXPECT_EQ(put(erin, "one", "o", "xy"), "RATE_LIMIT: file count or storage quota reached");
    EXPECT_NE(put(erin, "one", "o", "x").find("\"replayed\":false"), std::string::npos);
    EXPECT_EQ(put(erin, "two", "o", "x"), "RATE_LIMIT: file count or storage quota reached");
}

TEST_F(Files, DispatchEntryAndRouting) {
    struct Case {
        std::string path;
        Json body;
        std::string outcome;
    };
    // The trailing slash decides who answers: "/ext/files/" already belongs to the file operations
    // and "/ext/connect/" to the connectors, while the same paths without it match no extension.
    // "/ext/changes" must match exactly. The last cases show that the smaller operations check
    // their fields as strictly as put does.
    const Case cases[] = {
        {"/ext/files/rename", Json::object(), "NOT_FOUND: unknown file operation"},
        {"/ext/files/", Json::object(), "NOT_FOUND: unknown file operation"},
        {"/ext/files/list/", Json::object(), "NOT_FOUND: unknown file operation"},
        {"/ext/files", Json::object(), "NOT_FOUND: extension disabled or unknown"},
        {"/ext/other", Json::object(), "NOT_FOUND: extension disabled or unknown"},
        {"/ext/changes/", Json::object(), "NOT_FOUND: extension disabled or unknown"},
        {"/ext/connect", Json::object(), "NOT_FOUND: extension disabled or unknown"},
        {"/ext/connect/", Json::object(), "NOT_FOUND: connector not configured"},
        {"/ext/connect//", Json::object(), "NOT_FOUND: connector not configured"},
        {"/ext/connect/none", Json::object(), "NOT_FOUND: connector not configured"},
        {"/ext/files/list", Json{{"x", 1}}, "INPUT: missing or unexpected field"},
        {"/ext/files/list", Json::array(), "INPUT: object required"},
        {"/ext/files/get", Json::object(), "INPUT: missing or unexpected field"},
        {"/ext/files/get", Json{{"id", 7}}, "INPUT: id must be a string"},
        {"/ext/files/delete", Json{{"id", nullptr}}, "INPUT: id must be a string"},
        {"/ext/changes", Json{{"since", "x"}}, "INPUT: missing or unexpected field"},
        {"/ext/changes", "x", "INPUT: object required"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(call(alice, c.path, c.body)), c.outcome) << c.path;
    // Without a user, even an unknown path answers with the login error, so the login is checked
    // before the route and a stranger learns nothing about which routes exist.
    EXPECT_EQ(outcome(call(std::nullopt, "/ext/files/list", Json::object())), "AUTH: login required");
    EXPECT_EQ(outcome(call(std::nullopt, "/ext/nothing", Json::object())), "AUTH: login required");
}

TEST_F(Files, ChangeCursor) {
    std::string first = cursor(alice);
    // The cursor is a hash over four parts joined by colons: 64 letters a, the user's id, the
    // user's own file revision and a counter that route writes move. The id makes cursors differ
    // between users even when both numbers are 0.
    EXPECT_EQ(first, hash(std::string(64, 'a') + ":" + alice.id + ":0:0"));
    EXPECT_EQ(cursor(alice), first);
    EXPECT_NE(cursor(bob), first);
    put(alice, "doc");
    std::string second = cursor(alice);
    // One stored file takes the third part from 0 to 1.
    EXPECT_EQ(second, hash(std::string(64, 'a') + ":" + alice.id + ":1:0"));
    put(alice, "doc");  // replay
    // Deleting a file that does not exist changes nothing, so the cursor must stand still here
    // just as for the replay and the conflict around it. Otherwise clients would reload for no
    // reason.
    call(alice, "/ext/files/delete", Json{{"id", "missing"}});
    put(alice, "doc", "other");  // conflict
    EXPECT_EQ(cursor(alice), second);
    call(alice, "/ext/files/delete", Json{{"id", "doc"}});
    // A delete that removes something counts as a change like a put does, so the revision goes on
    // to 2 and does not return to 0. An old cursor is thus not repeated.
    EXPECT_EQ(cursor(alice), hash(std::string(64, 'a') + ":" + alice.id + ":2:0"));
    // Nothing alice did has moved bob's cursor.
    EXPECT_EQ(cursor(bob), hash(std::string(64, 'a') + ":" + bob.id + ":0:0"));
}

class SharedFiles : public Files {
protected:
    void SetUp() override {
        // The settings must be in place before Files::SetUp(), because that is where open() is
        // called.
        settings = manifest(true);
        Files::SetUp();
    }
};

TEST_F(SharedFiles, FilesStayPersonalAndRouteWritesMoveEveryCursor) {
    std::string alice_before = cursor(alice), bob_before = cursor(bob);
    put(alice, "doc");
    // Even with this manifest a stored file moves only its owner's revision.
    EXPECT_EQ(revision(alice), 1);
    EXPECT_EQ(revision(bob), 0);
    EXPECT_EQ(cursor(bob), bob_before);
    EXPECT_EQ(outcome(call(bob, "/ext/files/get", Json{{"id", "doc"}})), "NOT_FOUND: file not found");
    std::string alice_after_put = cursor(alice);
    EXPECT_NE(alice_after_put, alice_before);

    User admin = add_user("root", "admin");
    // Runs the manifest's first route as an admin with the single argument 5; it must succeed for
    // the counter below to move.
    auto wrote = database->invoke(project, project.manifest.routes[0], Json::array({5}), admin, "req-1");
    ASSERT_TRUE(wrote.has_value()) << wrote.error();
    // The route write raises the last part from 0 to 1 for both users, while the third keeps their
    // own file revisions: 0 for bob, 1 for alice after her put.
    EXPECT_EQ(cursor(bob), hash(std::string(64, 'a') + ":" + bob.id + ":0:1"));
    EXPECT_EQ(cursor(alice), hash(std::string(64, 'a') + ":" + alice.id + ":1:1"));
}

// Builds on Host and not on Files, as it needs other settings before open() and only one user.
class FilesOff : public Host {
protected:
    void SetUp() override {
        settings.extensions.files = false;
        settings.extensions.changes = false;
        open();
        alice = add_user("alice");
    }
    User alice;
};

TEST_F(FilesOff, ExtensionsDisabled) {
    // An empty object is no valid body for put, yet the answer is NOT_FOUND and not an INPUT
    // error: whether the extension is on is checked before the body.
    for (const char* path : {"/ext/files/list", "/ext/files/put", "/ext/changes"})
        EXPECT_EQ(outcome(call(alice, path, Json::object())), "NOT_FOUND: extension disabled or unknown") << path;
}

}  // namespace
