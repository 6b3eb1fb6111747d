// Each template filled to its collection cap through its own write routes:
// every route that walks a full collection still fits the standard budgets.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "core/limits.hpp"
#include "json/json.hpp"
#include "templates.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace {

using vorlan_app::Json;
namespace rt = vorlan_runtime::application02;
using Application = vorlan_verifier::application02::VerifiedApplication;

std::expected<Application, std::string> load(const std::string& name) { return vorlan_test::compile_template(name); }

// Arguments travel as strings, the way the server hands them over.
Json num(std::int64_t n) { return std::to_string(n); }

// A text of exactly `size` characters that starts with a distinct number.
std::string text(std::string_view stem, int n, std::size_t size) {
    // The size has to leave room for the stem, the number and the dash, or resize would cut into
    // the number and texts could coincide. For example, text("task", 7, 200) is "task7-" followed
    // by 194 x characters.
    std::string out = std::string(stem) + std::to_string(n) + "-";
    out.resize(size, 'x');
    return out;
}

// The caller's identity, which routes that act for a user take as their first argument. The
// username is derived from the id, so both are distinct for distinct ids.
Json actor(std::string_view id, std::string_view role) {
    return Json{{"id", id}, {"username", std::string(id) + "-name"}, {"role", role}};
}

// One storage map carried from call to call, as the server keeps it.
class Session {
  public:
    // Keeps a reference, so the application has to outlive the session.
    explicit Session(const Application& app) : app_(app) {}

    // A write through a route during filling; it must succeed.
    void fill(const std::string& entry, Json args) {
        // A failed fill leaves the storage moved away and the collection short of its cap.
        // Everything after it is skipped, so one cause gives one failure instead of hundreds.
        if (failed_) return;
        // Moving the map avoids copying a growing collection on each of the hundreds of calls. It
        // comes back through the result below.
        auto run = call(entry, args, std::move(storage_), vorlan_app::standard_limits);
        // Finishing within the limits is not enough: a route that answers without ok set to true
        // has added nothing, and later measurements would run on a collection that is not full.
        if (!run || !run->value.is_object() || run->value.value("ok", false) != true) {
            failed_ = true;
            ADD_FAILURE() << entry << " " << vorlan_app::json::write(args).substr(0, 200) << ": "
                          << (run ? vorlan_app::json::write(run->value).substr(0, 200) : run.error().text());
            return;
        }
        if (run->storage) storage_ = std::move(*run->storage);
    }

    // Runs a route on the full storage without keeping its writes, and
    // records its steps and the least work budget it runs in.
    void measure(const std::string& label, const std::string& entry, const Json& args) {
        if (failed_) return;
        // The storage is passed as a copy, so the route's writes are lost and several measurements
        // can start from the same state. An answer with ok false is fine here, since refusals at
        // the cap are measured too; only an execution error counts as a failure.
        auto run = call(entry, args, storage_, vorlan_app::standard_limits);
        // The least work budget the route runs in, to within 1/256 of the
        // standard one; past the standard budget up to the machine's largest.
        std::uint64_t low = 0, high = run ? vorlan_app::standard_limits.work : 64000000;
        // The step has to be at least 1, so the standard work budget must be 256 or more. With a
        // step of 0 and a gap of 1, mid would equal low and the search might not end.
        const std::uint64_t step = vorlan_app::standard_limits.work / 256;
        // Makes sure the upper end is a budget that works before searching below it. If even the
        // largest one fails, the search is skipped and the report shows that largest value.
        if (run || this->call(entry, args, storage_, with_work(high))) {
            // The search keeps high at a budget the route ran in and low at one it did not, or 0.
            // Starting from the standard budget, about eight halvings bring the gap down to one
            // step, each at the cost of a full run.
            while (high - low > step) {
                const std::uint64_t mid = low + (high - low) / 2;
                (call(entry, args, storage_, with_work(mid)) ? high : low) = mid;
            }
        }
        const std::string outcome = run ? vorlan_app::json::write(run->value).substr(0, 60) : run.error().text();
        if (!run) {
            // Kept apart from failed_ because the stored data is still intact: the remaining
            // routes can be measured and the report covers them as well.
            over_ = true;
            ADD_FAILURE() << label << ": " << outcome;
        }
        // A run that ended in an error has no execution to read from, so its steps appear as 0.
        const std::uint64_t steps = run ? run->steps : 0;
        const auto share = [](std::uint64_t used, std::uint64_t budget) {
            return 100.0 * static_cast<double>(used) / static_cast<double>(budget);
        };
        // Holds only the fixed part of the line, and snprintf cuts it rather than write past the
        // end. The outcome is appended outside the buffer.
        char line[200];
        std::snprintf(line, sizeof line, "  %-34s steps %6llu (%5.1f%%)  work %8llu (%5.1f%%)  -> ", label.c_str(),
                      static_cast<unsigned long long>(steps), share(steps, vorlan_app::standard_limits.steps),
                      static_cast<unsigned long long>(high), share(high, vorlan_app::standard_limits.work));
        lines_ += line + outcome + "\n";
    }

    bool failed() const { return failed_ || over_; }
    std::string report() const { return "share of the standard budgets at the cap:\n" + lines_; }

  private:
    // Changes the work budget only. The step budget and the other limits stay standard, so a
    // search cannot get below what those allow.
    static rt::ExecutionLimits with_work(std::uint64_t work) {
        auto limits = vorlan_app::standard_limits;
        limits.work = work;
        return limits;
    }

    // Takes the map by value, which leaves the choice to the caller: fill moves its own in,
    // measure hands over a copy.
    std::expected<rt::Execution, vorlan_ast::application02::Diagnostic> call(const std::string& entry, const Json& args,
                                                                             rt::StorageMap storage,
                                                                             rt::ExecutionLimits limits) {
        std::optional<rt::StorageMap> granted;
        const auto function = app_.functions.find(entry);
        // Storage is granted only to a function that declares it. For any other, or for an unknown
        // name, the optional stays empty and the map passed in is dropped, so fill is meant for
        // routes that write.
        if (function != app_.functions.end() && function->second.storage) granted = std::move(storage);
        return rt::execute(app_, entry, args, std::move(granted), limits);
    }

    const Application& app_;
    rt::StorageMap storage_;
    std::string lines_;
    // Set when filling went wrong; stops all further calls.
    bool failed_ = false;
    // Set when a measured route did not finish within the standard limits; measuring goes on.
    bool over_ = false;
};

struct Plan {
    // Names the template to compile and also the test case, so it has to be unique and made of
    // letters, digits or underscores.
    std::string name;
    std::function<void(Session&)> run;
};

// Sets the pattern for the other plans: fill to one below the cap, measure the write that reaches
// it, make that write for real, then measure a refusal and the routes that walk the full list.
void taskboard(Session& s) {
    for (int i = 1; i < 500; ++i) s.fill("create", Json::array({text("task", i, 200)}));
    s.measure("create (500th)", "create", Json::array({text("task", 500, 200)}));
    s.fill("create", Json::array({text("task", 500, 200)}));
    s.measure("create (refused at 500)", "create", Json::array({text("task", 501, 200)}));
    s.measure("list", "list", Json::array());
    s.measure("complete last", "complete", Json::array({num(500), true}));
    s.measure("rename last", "rename", Json::array({num(500), text("renamed", 500, 200)}));
    s.measure("remove first", "remove", Json::array({num(1)}));
    // Entry 1 is still there, because the removal measured just before was not kept. This one
    // therefore also runs on 500 entries.
    s.measure("remove last", "remove", Json::array({num(500)}));
}

void inventory(Session& s) {
    for (int i = 1; i < 500; ++i) s.fill("create", Json::array({text("item", i, 100), num(1000000)}));
    // The name differs from the 499 stored ones, so the scan for duplicates finds no early match
    // and has to go through them all.
    s.measure("create (500th, name scan)", "create", Json::array({text("item", 500, 100), num(5)}));
    s.fill("create", Json::array({text("item", 500, 100), num(1000000)}));
    s.measure("create (refused at 500)", "create", Json::array({text("item", 501, 100), num(5)}));
    s.measure("list", "list", Json::array());
    s.measure("adjust last", "adjust", Json::array({num(500), num(-1)}));
}

void booking(Session& s) {
    // One resource for all, so every overlap check compares with every entry.
    const std::string room = text("room", 0, 100);
    // Booking i takes 2i to 2i+1, so the last one here is 998 to 999 and the next 1000 to 1001.
    // None overlap, which lets each create succeed after comparing with the whole list.
    for (int i = 1; i < 500; ++i) s.fill("create", Json::array({text("booking", i, 100), room, num(2 * i), num(2 * i + 1)}));
    s.measure("create (500th, overlap scan)", "create", Json::array({text("booking", 500, 100), room, num(1000), num(1001)}));
    s.fill("create", Json::array({text("booking", 500, 100), room, num(1000), num(1001)}));
    // This range is clear of all stored ones, so that the full collection is the reason for
    // refusal and not an overlap.
    s.measure("create (refused at 500)", "create", Json::array({text("booking", 501, 100), room, num(5000), num(5001)}));
    s.measure("list", "list", Json::array());
    s.measure("cancel last", "cancel", Json::array({num(500)}));
}

Json lines_for(int order) {
    Json lines = Json::array();
    // Twenty neighbouring products, wrapping after 500: order 24 gets 481 to 500, order 25 gets 1
    // to 20. The products within one order are distinct, and over 500 orders each product is used
    // 20 times.
    for (int k = 0; k < 20; ++k) lines.push_back(Json{{"product", num((order * 20 + k) % 500 + 1)}, {"quantity", num(1)}});
    return lines;
}

void operations(Session& s) {
    for (int i = 1; i <= 500; ++i) s.fill("add_product", Json::array({text("product", i, 100), num(100000000), num(1000000)}));
    // The notes are 1000 characters long, so the stored customers are large as well as many.
    for (int i = 1; i <= 500; ++i) s.fill("add_customer", Json::array({text("customer", i, 100), text("note", i, 1000)}));
    for (int i = 1; i < 500; ++i) s.fill("batch_order", Json::array({num(500), lines_for(i)}));
    s.measure("batch_order (500th, 20 lines)", "batch_order", Json::array({num(500), lines_for(500)}));
    s.fill("batch_order", Json::array({num(500), lines_for(500)}));
    s.measure("add_product (refused at 500)", "add_product", Json::array({"extra", num(1), num(1)}));
    s.measure("add_customer (refused at 500)", "add_customer", Json::array({"extra", ""}));
    s.measure("place_order (refused at 500)", "place_order", Json::array({num(500), num(500), num(1)}));
    s.measure("products", "products", Json::array());
    s.measure("customers", "customers", Json::array());
    // Starting at 400 with 100 rows ends exactly at the 500th entry, so the page is both the last
    // and a full one.
    s.measure("search_products last page", "search_products", Json::array({"", num(400), num(100)}));
    s.measure("search_customers last page", "search_customers", Json::array({"", num(400), num(100)}));
    s.measure("search_orders last page", "search_orders", Json::array({"", num(400), num(100)}));
    // A query that fits nothing cannot stop early on a filled page, so all orders are examined.
    s.measure("search_orders no match", "search_orders", Json::array({text("q", 0, 100), num(0), num(100)}));
    s.measure("cancel_order last", "cancel_order", Json::array({num(500)}));
}

void commerce(Session& s) {
    const Json admin = actor("manager-id", "admin"), alice = actor("alice-id", "user");
    for (int i = 1; i <= 500; ++i) s.fill("add_product", Json::array({admin, text("product", i, 100), num(100000000), num(1000000)}));
    // Each purchase goes to the last product, the farthest for a lookup from the front. Together
    // the 500 purchases ask for 500000, below the 1000000 given when the product was added.
    for (int i = 1; i < 500; ++i) s.fill("buy", Json::array({alice, num(500), num(1000)}));
    s.measure("buy (500th, last product)", "buy", Json::array({alice, num(500), num(1000)}));
    s.fill("buy", Json::array({alice, num(500), num(1000)}));
    // Resources have a lower cap of 100, while the other collections here go to 500.
    for (int i = 1; i <= 100; ++i) s.fill("add_resource", Json::array({admin, text("resource", i, 100)}));
    // The ranges follow the same scheme as in booking, all on resource 100, so each new
    // reservation is compared with the earlier ones and overlaps none.
    for (int i = 1; i < 500; ++i) s.fill("reserve", Json::array({alice, num(100), num(2 * i), num(2 * i + 1)}));
    s.measure("reserve (500th, overlap scan)", "reserve", Json::array({alice, num(100), num(1000), num(1001)}));
    s.fill("reserve", Json::array({alice, num(100), num(1000), num(1001)}));
    s.measure("buy (refused at 500)", "buy", Json::array({alice, num(500), num(1)}));
    s.measure("reserve (refused at 500)", "reserve", Json::array({alice, num(100), num(5000), num(5001)}));
    s.measure("add_product (refused at 500)", "add_product", Json::array({admin, "extra", num(1), num(1)}));
    s.measure("add_resource (refused at 100)", "add_resource", Json::array({admin, "extra"}));
    s.measure("products", "products", Json::array({alice}));
    s.measure("resources", "resources", Json::array({alice}));
    s.measure("catalog last page", "catalog", Json::array({alice, "", num(400), num(100)}));
    // All purchases belong to alice, so the owner's page is as full as the admin's and the two
    // differ only in the access path.
    s.measure("purchases last page (owner)", "purchases", Json::array({alice, "", num(400), num(100)}));
    s.measure("purchases last page (admin)", "purchases", Json::array({admin, "", num(400), num(100)}));
    s.measure("reservations last page", "reservations", Json::array({alice, "", num(400), num(100)}));
    s.measure("cancel_purchase last", "cancel_purchase", Json::array({alice, num(500)}));
    s.measure("cancel_reservation last", "cancel_reservation", Json::array({alice, num(500)}));
}

void community(Session& s) {
    const Json admin = actor("manager-id", "admin"), alice = actor("alice-id", "user");
    for (int i = 1; i <= 500; ++i)
        s.fill("create_post", Json::array({alice, text("title", i, 100), text("body", i, 2000), "general"}));
    // All comments hang on post 500, which makes that post the worst case once it is hidden
    // further down.
    for (int i = 1; i < 500; ++i) s.fill("comment", Json::array({alice, num(500), text("comment", i, 1000)}));
    s.measure("comment (500th)", "comment", Json::array({alice, num(500), text("comment", 500, 1000)}));
    s.fill("comment", Json::array({alice, num(500), text("comment", 500, 1000)}));
    s.measure("create_post (refused at 500)", "create_post", Json::array({alice, "extra", "extra", "news"}));
    s.measure("comment (refused at 500)", "comment", Json::array({alice, num(500), "extra"}));
    s.measure("posts", "posts", Json::array({alice}));
    s.measure("feed last page", "feed", Json::array({alice, "", num(400), num(100)}));
    s.measure("moderation last page", "moderation", Json::array({admin, "", num(400), num(100)}));
    s.measure("comments last page", "comments", Json::array({alice, "", num(400), num(100)}));
    // The measured edit and hide leave nothing behind, so post 500 is still unchanged and visible
    // for the fills below.
    s.measure("edit_post last", "edit_post", Json::array({alice, num(500), text("edited", 500, 100), text("body", 0, 2000)}));
    s.measure("hide_post last", "hide_post", Json::array({admin, num(500)}));
    // A few hidden posts are dropped from the stored list, one copy each.
    for (int i = 1; i <= 5; ++i) s.fill("hide_post", Json::array({admin, num(100 * i)}));
    s.measure("posts (5 hidden)", "posts", Json::array({alice}));
    s.measure("comments (post 500 hidden)", "comments", Json::array({alice, "", num(0), num(100)}));
}

void integrations(Session& s) {
    // The caller for settle is a hook identity with the admin role; the invoices themselves are
    // issued by the ordinary admin.
    const Json admin = actor("manager-id", "admin"), hook = Json{{"id", "vorlan:hook:payments"},
                                                                  {"username", "$hook:payments"},
                                                                  {"role", "admin"}};
    for (int i = 1; i < 500; ++i) s.fill("issue", Json::array({admin, text("owner", i, 64), num(1000000000)}));
    s.measure("issue (500th)", "issue", Json::array({admin, text("owner", 500, 64), num(1000000000)}));
    s.fill("issue", Json::array({admin, text("owner", 500, 64), num(1000000000)}));
    // Each invoice is settled for the amount it was issued with and under a receipt of its own.
    // The 500th settlement then has 499 stored receipts to compare with and no match among them.
    for (int i = 1; i < 500; ++i)
        s.fill("settle", Json::array({hook, num(i), num(1000000000), "KRW", text("receipt", i, 128)}));
    s.measure("settle (500th, receipt scan)", "settle",
              Json::array({hook, num(500), num(1000000000), "KRW", text("receipt", 500, 128)}));
    s.fill("settle", Json::array({hook, num(500), num(1000000000), "KRW", text("receipt", 500, 128)}));
    s.measure("issue (refused at 500)", "issue", Json::array({admin, "extra", num(1)}));
    s.measure("invoices (admin)", "invoices", Json::array({admin}));
    // The id is built by the same text call as the owner of invoice 500, so this caller has an
    // invoice to find at the far end of the list.
    s.measure("invoices (owner)", "invoices", Json::array({actor(text("owner", 500, 64), "user")}));
    // Repeats the last stored settlement argument for argument, to measure the path where the
    // receipt is already known.
    s.measure("settle repeated", "settle", Json::array({hook, num(500), num(1000000000), "KRW", text("receipt", 500, 128)}));
}

class Cap : public ::testing::TestWithParam<Plan> {};

TEST_P(Cap, HeaviestRoutesFitTheStandardBudgets) {
    auto app = load(GetParam().name);
    // Has to stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(app) << app.error();
    Session session(*app);
    GetParam().run(session);
    // Does not end the test on failure, so the report below is recorded in either case.
    EXPECT_FALSE(session.failed()) << session.report();
    // Puts the figures into the test's result output, where a shrinking margin can be seen while
    // the test still passes.
    RecordProperty("budget_share", session.report());
}

// One test per template. The last argument names each case after its plan, so a failure shows the
// template instead of an index.
INSTANTIATE_TEST_SUITE_P(All, Cap,
                         ::testing::Values(Plan{"taskboard", taskboard}, Plan{"inventory", inventory},
                                           Plan{"booking", booking}, Plan{"operations", operations},
                                           Plan{"commerce", commerce}, Plan{"community", community},
                                           Plan{"integrations", integrations}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
