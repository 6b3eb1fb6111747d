// A route call over stored rows kept as text: rows the entry never reads
// are still checked at load as before, and a write hands every row back in
// its written form.
#include "../database/fixture.hpp"
#include "json/json.hpp"

namespace {

using namespace dbtest;

// Opens a database with one user, alice, and lets tests plant rows as raw text and read back what
// a call left in them.
class StoredRows : public DatabaseTest {
protected:
    // The base fixture is set up first, then the project, which open_ok needs. The id of alice is
    // the owner part of each planted row.
    void SetUp() override {
        DatabaseTest::SetUp();
        p.emplace(project(manifest()));
        db.emplace(open_ok(*p));
        auto a = db->register_user("alice", "correct horse battery", "user");
        ASSERT_TRUE(a);
        alice = *a;
    }
    void TearDown() override {
        // Members outlive TearDown, so without this reset the database would still be open while
        // the base fixture cleans up.
        db.reset();
        DatabaseTest::TearDown();
    }
    // Calls the route as alice and folds success and failure into one string, so a test can
    // compare either. An id not in the manifest gives "no route".
    std::string call(std::string_view id, Json args, std::string_view request = "") {
        for (const auto& r : p->manifest.routes) {
            if (r.id == id) {
                auto reply = db->invoke(*p, r, args, alice, request);
                return reply ? reply->text : reply.error().text();
            }
        }
        return "no route";
    }
    // Inserts straight into the table, so even text that is not JSON can be planted. Single quotes
    // are doubled for SQL: a'b becomes a''b. The key is not escaped and must be free of quotes.
    void row(std::string_view key, std::string_view text) {
        std::string quoted;
        for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        sql("INSERT INTO kv VALUES('" + alice.id + "','" + std::string(key) + "','" + quoted + "')");
    }
    // A dumped line holds owner, key and text, each followed by one separator character; the final
    // subtraction drops the last of these. A key without a row gives "(none)".
    std::string stored(std::string_view key) {
        const std::string prefix = alice.id + "|" + std::string(key) + "|";
        const auto tables = dump();
        for (const auto& line : tables.at("kv")) {
            if (line.starts_with(prefix)) return line.substr(prefix.size(), line.size() - prefix.size() - 1);
        }
        return "(none)";
    }

    // Optional because both can be built only in SetUp.
    std::optional<Project> p;
    std::optional<Database> db;
    User alice;
};

// JSON text of an array of zeros: list(3) gives [0,0,0]. The first zero is fixed, so the result
// has at least one element.
std::string list(int items) {
    std::string out = "[0";
    for (int i = 1; i < items; ++i) out += ",0";
    return out + "]";
}

TEST_F(StoredRows, UnreadRowsAreCheckedAsBefore) {
    row("count", R"({"type":"Int","value":"4"})");
    // The reply with no other row present is the yardstick. Later replies must equal it in full,
    // so an unread row may not even change the step count.
    const std::string read = call("count", Json::array());
    ASSERT_TRUE(read.starts_with(R"({"committed":false,"ok":true,"result":"4","steps":)")) << read;
    // The limits are tried from both sides: 37 nested arrays pass and 38 fail, 10000 elements pass
    // and 10001 fail. The expected syntax errors come from the parser itself, so its wording is
    // not repeated here.
    const struct {
        std::string text;
        std::string error;  // empty: the call succeeds
    } rows[] = {
        {"{", vorlan_app::json::parse("{").error().text()},
        {R"({"a":1,"a":2})", vorlan_app::json::parse(R"({"a":1,"a":2})").error().text()},
        {"\"\\ud800\"", vorlan_app::json::parse("\"\\ud800\"").error().text()},
        {std::string(37, '[') + std::string(37, ']'), ""},  // its innermost value at depth 36
        {std::string(38, '[') + std::string(38, ']'), "STORAGE_CORRUPT: stored value nesting limit"},
        {list(10000), ""},
        {list(10001), "VALUE_LIMIT: stored List limit"},
        {"5", ""},  // not an entry, but never read
        {R"({"type":"Bool","value":true})", ""},
    };
    for (const auto& r : rows) {
        // Clears the previous case, so that each call sees one planted row at most besides
        // "count".
        sql("DELETE FROM kv WHERE key='zz'");
        row("zz", r.text);
        const std::string reply = call("count", Json::array());
        if (r.error.empty()) {
            EXPECT_EQ(reply, read) << r.text.substr(0, 80);
        } else {
            EXPECT_NE(reply.find(r.error), std::string::npos) << r.text.substr(0, 80) << " gave " << reply;
        }
    }
}

TEST_F(StoredRows, WrittenBackInTheWrittenForm) {
    row("count", R"({"type":"Int","value":"4"})");
    // The x delimiter is needed because the text contains a parenthesis followed by a quote, which
    // would end a plain raw string early.
    const std::string kept = R"x({"type":"List(Int)","value":["1","2"]})x";
    row("kept", kept);
    // Valid JSON, but in no respect as the writer would put it: extra spaces, unsorted keys,
    // needless escapes and unusual number forms.
    const std::string loose = " {\"value\" : [\"\\u00e9\\/\", -0, 1.50, 1E2], \"type\":\"X\"}";
    row("loose", loose);
    // Adding 1 to the stored 4 gives 5. The route touches only "count", yet the other two rows are
    // written back by the same call.
    const std::string reply = call("bump", Json::array({1}), "r1");
    EXPECT_TRUE(reply.starts_with(R"({"committed":true,"ok":true,"result":{"ok":true,"value":"5"},)")) << reply;
    EXPECT_EQ(stored("count"), R"({"type":"Int","value":"5"})");
    EXPECT_EQ(stored("kept"), kept);
    EXPECT_EQ(stored("loose"), vorlan_app::json::write(*vorlan_app::json::parse(loose)));
    // Spells the form out, so the line above cannot pass merely because parser and writer changed
    // together: keys sorted, escapes resolved, -0 as 0, 1.50 as 1.5 and 1E2 as 100.0.
    EXPECT_EQ(stored("loose"), "{\"type\":\"X\",\"value\":[\"\xc3\xa9/\",0,1.5,100.0]}");
}

}  // namespace
