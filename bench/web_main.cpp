// `make bench-web`: the project server against a Node.js twin
// (bench/peer/server.js) and the disk's fdatasync rate, in alternating
// rounds, printed as one table of ratios. Every reply is checked; a wrong
// reply or a failed set-up exits 1, a missed target never does.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <argon2.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "web_load.hpp"
#include "web_process.hpp"

namespace {

using namespace bench_web;
using Json = nlohmann::json;
namespace fsys = std::filesystem;

// Drives the vorlan server and a Node.js peer with the same requests and prints their rates as
// per-round ratios. Each round starts new servers on new data directories, seeds five tasks per
// user and runs the selected rows, while the community boards are seeded once and read in every
// round. row_load builds the requests and the reply check of a row, measure adds the warm-up, and
// main files the result under cells[row][side]. Set-up and check failures end in die, which stops
// the servers and exits, so most helpers return no error.
constexpr std::string_view password = "correct horse battery";
constexpr int tasks = 5;  // seeded per user before the rows run
// One user's receipts in a round stay under the limit: 5 from seeding, up to 20 from the warm-up
// and up to 980 from the measured run make 1005. A larger cap or more seeded tasks must keep that
// sum below 1024.
constexpr int write_cap = 1000;  // per user and round, under the 1024 live receipts of an owner
// The bound covers the logins of a round on one server. With 16 clients logged in at the start, 14
// attempts are left for the login row.
constexpr int auth_limit = 30;   // login attempts per minute the server admits
constexpr int post_bytes = 1990;   // body of each seeded community post (the template admits 2000)
constexpr int page = 10;           // posts per page of the large owner's feed

struct Options {
    int rounds = 5;
    double seconds = 2.0;   // per row, side and round
    double warmup = 0.3;    // before each measured run
    int clients = 16;
    int logins = 10;
    bool quick = false;
    int posts = 500;  // on the community board's shared owner: about 1 MiB of stored values
    std::string work = "bench-web-work";
    std::string app = VORLAN_APP_PATH;  // another build to compare against
    // Stored with a comma at both ends, as in ",reads,owner,", so that a search for ",reads,"
    // matches whole names.
    std::string only;                   // comma-separated rows to run; empty: all
};

// Returns the digest as lower-case hex, two characters per byte with the high half first, so the
// byte 0xAF adds "af". The change cursor is compared as text, so the case matters.
std::string sha256(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// std::exit does not run the destructors of local objects, so the Server objects held by main and
// the set-up functions would not be destroyed. The children are therefore stopped explicitly
// first.
[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "bench-web: %s\n", text.c_str());
    stop_all();
    std::exit(1);
}

// The third argument switches exceptions off, and a parse failure then comes back as a discarded
// value. The message shows up to 300 characters of the text to keep a long page out of the
// terminal.
Json parse_json(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) die("not JSON: " + std::string(text.substr(0, 300)));
    return value;
}

// ---------------------------------------------------------------- expected replies

constexpr std::string_view csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'self'";

// Builds the full reply, header order included, for checks that compare byte for byte. Any change
// to the headers a server sends must be repeated here, or the asset and change-cursor rows end the
// program.
std::string reply_bytes(std::string_view type, std::string_view body) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: ";
    out.append(type).append("\r\nContent-Length: ").append(std::to_string(body.size()));
    out.append("\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
               "Referrer-Policy: no-referrer\r\nContent-Security-Policy: ");
    out.append(csp).append("\r\n\r\n").append(body);
    return out;
}

// A 200 JSON reply whose body is `prefix`, decimal digits and "}".
std::optional<std::string> steps_reply(std::string_view reply, std::string_view prefix) {
    Reply r;
    if (auto bad = split(reply, r)) return bad;
    if (r.status != 200) return "status " + std::to_string(r.status);
    if (header(r.head, "Content-Type") != "application/json; charset=utf-8") return std::string("content type");
    std::string_view body = r.body;
    if (!body.starts_with(prefix) || !body.ends_with("}")) return std::string("unexpected body");
    // The prefixes passed in end with "steps": and a colon, so a body that also ends with a brace
    // is at least one character longer and the subtraction cannot wrap. A body ending in
    // "steps":57} leaves "57", and the next test refuses an empty or non-digit rest.
    std::string_view digits = body.substr(prefix.size(), body.size() - prefix.size() - 1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string("steps not a number");
    return std::nullopt;
}

// Must describe exactly what seed created: ids from 1 as strings, titles "task 1" to "task 5",
// none done. The text is compared as a prefix, so the order of the keys counts as well.
std::string seeded_list() {
    std::string out = "{\"committed\":false,\"ok\":true,\"result\":[";
    for (int k = 1; k <= tasks; ++k) {
        if (k > 1) out += ',';
        out += "{\"done\":false,\"id\":\"" + std::to_string(k) + "\",\"title\":\"task " + std::to_string(k) + "\"}";
    }
    return out + "],\"steps\":";
}

// ---------------------------------------------------------------- one side

struct Session {
    // Set-Cookie is cut at its first semicolon, so this holds the pair to send back and none of
    // the attributes.
    std::string cookie;  // "name=token"
    std::string csrf;
    std::string user_id;
    std::string username;
};

struct Endpoint {
    Server server;
    std::uint16_t port = 0;
    std::string host;  // "127.0.0.1:port"
    std::vector<Session> sessions;
    long idle_kib = 0;
};

// A side has two servers because the change-cursor row needs one that no row writes to, while the
// write row changes the board.
struct Side {
    std::string name;
    Endpoint board;    // taskboard
    Endpoint changes;  // integrations (changes on)
    std::string data;  // the board's data directory
};

// The three sha fields hold the project_sha256 printed when the projects are created. They are
// passed to the peer, and the integrations one is also hashed into the cursors that the check
// expects.
struct Paths {
    std::string app;    // vorlan-app
    std::string node;   // empty: no peer
    std::string peer;   // server.js
    std::string web;    // assets/web
    std::string board, integrations, community;
    std::string board_sha, integrations_sha, community_sha;
    std::string logs;
};

std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::atoi(url.substr(url.rfind(':') + 1).c_str()));
}

void started(Endpoint& e, const std::string& url) {
    e.port = port_of(url);
    e.host = "127.0.0.1:" + std::to_string(e.port);
    if (url != "http://" + e.host) die("unexpected server URL " + url);
    // The idle figure is taken 100 ms after the server printed its address and before the first
    // login or request of this program, so it holds no request work.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    e.idle_kib = status_kib(e.server.pid(), "VmRSS");
}

// Any failure ends the program, so a returned session is complete. main also times this function
// for the login row, and that time covers the connection, the reply and its parsing.
Session login(const Endpoint& e, std::string_view username) {
    std::string reply;
    const std::string body = Json{{"password", password}, {"username", username}}.dump();
    if (auto bad = exchange(e.port, post(e.host, "/auth/login", body), reply)) die("login: " + *bad);
    Reply r;
    if (auto bad = split(reply, r); bad || r.status != 200) die("login refused: " + reply.substr(0, 400));
    Json value = parse_json(r.body);
    std::string cookie = header(r.head, "Set-Cookie");
    // Turns "name=token; Path=/" into "name=token". A missing header gives an empty string, which
    // the next test refuses because it holds no equals sign.
    cookie = cookie.substr(0, cookie.find(';'));
    if (cookie.find('=') == std::string::npos || !value["csrf"].is_string()) die("login reply: " + r.body);
    return Session{cookie, value["csrf"].get<std::string>(), value["user"]["id"].get<std::string>(),
                   value["user"]["username"].get<std::string>()};
}

// Gives each user the tasks 1 to 5 and checks that the returned id equals k. The reads row relies
// on these ids and titles, and the write row relies on task 1, so a server that already held tasks
// is refused here.
void seed(const Endpoint& e) {
    for (const Session& s : e.sessions) {
        for (int k = 1; k <= tasks; ++k) {
            std::string reply;
            const std::string body = "{\"args\":[\"task " + std::to_string(k) + "\"],\"request_id\":\"seed-" +
                                     std::to_string(k) + "\"}";
            if (auto bad = exchange(e.port, post(e.host, "/api/create", body, s.cookie, s.csrf), reply))
                die("seed: " + *bad);
            const std::string want = "{\"committed\":true,\"ok\":true,\"result\":{\"ok\":true,\"value\":\"" +
                                     std::to_string(k) + "\"},\"steps\":";
            if (auto bad = steps_reply(reply, want)) die("seed reply: " + *bad + "\n" + reply.substr(0, 400));
        }
    }
}

// For 3 this gives "bench-03". The accounts made by add_users and the logins later must use the
// same names, so both go through here.
std::string username(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "bench-%02d", i);
    return name;
}

// Accounts through the command line (the server admits 30 logins a minute).
void add_users(const Paths& p, const std::string& project, const std::string& data, int count) {
    auto one = [&](int i) {
        std::string out;
        const std::string input = Json{{"password", password}, {"username", username(i)}}.dump();
        if (command({p.app, "user-add", project, "--data-dir", data}, input, out, p.logs + "/user-add.log") != 0)
            die("user-add failed: " + out + " (see " + p.logs + "/user-add.log)");
    };
    one(0);  // creates the database alone
    std::vector<std::thread> threads;
    std::atomic<int> next{1};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The shared atomic counter hands each number to one thread. With 16 accounts the four
            // threads share out 1 to 15, and with a single account they all end at once.
            for (int i = next++; i < count; i = next++) one(i);
        });
    for (auto& t : threads) t.join();
}

// Accounts must exist before the logins, so add_users runs for both projects before either server
// starts. Session i belongs to client i, an order that row_load depends on. Only the board is
// seeded, which leaves the other server without writes for the change-cursor row.
void start_vorlan(const Paths& p, const Options& o, const std::string& dir, Side& side) {
    side.name = "vorlan";
    side.data = dir + "/board";
    const std::string changes_data = dir + "/changes";
    add_users(p, p.board, side.data, o.clients);
    add_users(p, p.integrations, changes_data, o.clients);
    for (auto [endpoint, project, data] : {std::tuple{&side.board, p.board, side.data},
                                           std::tuple{&side.changes, p.integrations, changes_data}}) {
        // Port 0 asks the system for a free port, so several servers can run side by side. The
        // server's first line is JSON and carries the URL with the real port.
        if (auto bad = Server::start({p.app, "serve", project, "--data-dir", data, "--port", "0"}, p.logs + "/serve.log",
                                     std::chrono::seconds(20), endpoint->server))
            die(*bad);
        Json line = parse_json(endpoint->server.line());
        started(*endpoint, line["url"].get<std::string>());
        for (int i = 0; i < o.clients; ++i) endpoint->sessions.push_back(login(*endpoint, username(i)));
    }
    seed(side.board);
}

// The peer creates its users and sessions by itself and prints them in its first line, so there is
// no user-add and no login here. After that the board gets the same seeding through the same
// requests, and both sides answer from equal data.
void start_peer(const Paths& p, const Options& o, const std::string& dir, Side& side) {
    side.name = "peer";
    side.data = dir + "/peer";
    fsys::create_directories(side.data);
    for (auto [endpoint, file, sha, shared] :
         {std::tuple{&side.board, std::string("/board.sqlite3"), p.board_sha, false},
          std::tuple{&side.changes, std::string("/changes.sqlite3"), p.integrations_sha, true}}) {
        std::vector<std::string> argv = {p.node,    p.peer, "--db",    side.data + file, "--assets", p.web,
                                         "--sha",   sha,    "--users", std::to_string(o.clients)};
        if (shared) argv.push_back("--shared");
        if (auto bad = Server::start(argv, p.logs + "/peer.log", std::chrono::seconds(20), endpoint->server)) die(*bad);
        Json line = parse_json(endpoint->server.line());
        started(*endpoint, line["url"].get<std::string>());
        for (const Json& s : line["sessions"])
            endpoint->sessions.push_back(
                Session{s["cookie"].get<std::string>(), s["csrf"].get<std::string>(), s["user"]["id"].get<std::string>(),
                        s["user"]["username"].get<std::string>()});
    }
    seed(side.board);
}

// ---------------------------------------------------------------- the large owner

// Post k of the seeded board: plain words, trimmed, so stored as given.
std::string post_body(int k) {
    std::string out = "post " + std::to_string(k) + ":";
    // The sequence depends on k alone and unsigned arithmetic wraps by definition, so each call
    // with the same k gives the same text. seed_posts sends it and feed_page expects it, which
    // saves keeping the posts in memory.
    std::uint32_t x = static_cast<std::uint32_t>(k) * 2654435761u + 1;
    while (out.size() < static_cast<std::size_t>(post_bytes)) {
        x = x * 1103515245u + 12345u;
        // Only small letters and spaces are added, so the text needs no JSON escaping. About one
        // character in seven is a space.
        out += (x >> 16) % 7 == 0 ? ' ' : static_cast<char>('a' + (x >> 8) % 26);
    }
    // The last character is overwritten because it might be a space, which trimming would remove.
    // The length stays at 1990.
    out.back() = '.';
    return out;
}

// Writes the keys in alphabetical order, to match the reply as text. The report at the end of main
// also uses the length of this text to estimate the stored size.
std::string post_json(int k, const Session& author) {
    return "{\"author\":\"" + author.username + "\",\"body\":\"" + post_body(k) +
           "\",\"category\":\"general\",\"id\":\"" + std::to_string(k) + "\",\"owner\":\"" + author.user_id +
           "\",\"status\":\"published\",\"title\":\"post " + std::to_string(k) + "\"}";
}

// The first page of the feed, up to the steps figure.
std::string feed_page(int posts, const Session& author) {
    // Lists the posts from id 1 upwards and stops at the page size or at the number of posts. With
    // 500 posts it holds ten items and the total "500"; with 3 it holds three items and the total
    // "3".
    std::string out = "{\"committed\":false,\"ok\":true,\"result\":{\"items\":[";
    for (int k = 1; k <= std::min(posts, page); ++k) {
        if (k > 1) out += ',';
        out += post_json(k, author);
    }
    return out + "],\"limit\":\"" + std::to_string(page) + "\",\"offset\":\"0\",\"total\":\"" +
           std::to_string(posts) + "\"},\"steps\":";
}

// Every post by the first account, through the write route, one at a time.
void seed_posts(const Endpoint& e, int posts) {
    // Posts go in one after the other so that post k receives the id k, which the reply check
    // confirms and feed_page takes for granted. The first session is the author, and the large
    // owner row builds its expected page with that same session.
    const Session& s = e.sessions.front();
    for (int k = 1; k <= posts; ++k) {
        std::string reply;
        const std::string body = "{\"args\":[\"post " + std::to_string(k) + "\",\"" + post_body(k) +
                                 "\",\"general\"],\"request_id\":\"post-" + std::to_string(k) + "\"}";
        if (auto bad = exchange(e.port, post(e.host, "/api/create_post", body, s.cookie, s.csrf), reply,
                                std::chrono::milliseconds(20000)))
            die("seed post: " + *bad);
        const std::string want = "{\"committed\":true,\"ok\":true,\"result\":{\"ok\":true,\"value\":\"" +
                                 std::to_string(k) + "\"},\"steps\":";
        if (auto bad = steps_reply(reply, want)) die("seed post reply: " + *bad + "\n" + reply.substr(0, 400));
    }
}

// The community board of one side, seeded once and kept for every round:
// its only row reads.
void start_community(const Paths& p, const Options& o, const std::string& dir, bool peer, Endpoint& e) {
    // The two branches differ in where sessions come from: the peer prints them, while our server
    // needs accounts first and a login for each client. Seeding through the write route is then
    // the same for both, and its time goes to stderr, apart from the table on stdout.
    std::vector<std::string> argv;
    if (peer) {
        fsys::create_directories(dir);
        argv = {p.node, p.peer, "--db", dir + "/community.sqlite3", "--assets", p.web, "--sha", p.community_sha,
                "--users", std::to_string(o.clients), "--shared", "--routes", "community"};
    } else {
        add_users(p, p.community, dir, o.clients);
        argv = {p.app, "serve", p.community, "--data-dir", dir, "--port", "0"};
    }
    if (auto bad = Server::start(argv, p.logs + (peer ? "/peer.log" : "/serve.log"), std::chrono::seconds(20), e.server))
        die(*bad);
    Json line = parse_json(e.server.line());
    started(e, line["url"].get<std::string>());
    if (peer) {
        for (const Json& s : line["sessions"])
            e.sessions.push_back(Session{s["cookie"].get<std::string>(), s["csrf"].get<std::string>(),
                                         s["user"]["id"].get<std::string>(), s["user"]["username"].get<std::string>()});
    } else {
        for (int i = 0; i < o.clients; ++i) e.sessions.push_back(login(e, username(i)));
    }
    const auto began = Clock::now();
    seed_posts(e, o.posts);
    std::fprintf(stderr, "bench-web: %d posts seeded on the %s community board in %.1f s\n", o.posts,
                 peer ? "peer" : "vorlan", std::chrono::duration<double>(Clock::now() - began).count());
}

// ---------------------------------------------------------------- rows

struct Cell {
    std::vector<Result> runs;  // one per round
};

// The values index cells, row_names and the keys array in main, so all three must keep this order.
// RowCount has to stay last, because it gives the arrays their size.
enum RowId { Writes, Reads, Changes, Assets, Owner, RowCount };
constexpr std::array<const char*, RowCount> row_names = {"durable writes", "reads", "change cursor", "assets",
                                                         "large owner reads"};

// A warm-up, then the measured run; a wrong reply ends the program.
Result measure(const Options& o, Load load, const std::string& what) {
    Load warm = load;
    warm.time = std::chrono::duration<double>(o.warmup);
    // A short warm-up limit matters for the write row, whose calls per client are capped. The
    // warm-up may use 20 of the 1000, and the measured run gets the remaining 980.
    warm.per_client = std::min<std::uint64_t>(load.per_client, 20);
    Result w = run(warm);
    if (w.error) die(what + " (warm-up): " + *w.error);
    // Moves past every index the warm-up can have used, so no measured write repeats a request id.
    // With 16 clients and 320 warm-up requests the run starts at 0 + 320 / 16 + 20 = 40. If time
    // ran out first the average is lower, but adding 20 alone already passes the last possible
    // index, 19.
    load.first_index = warm.first_index + w.requests / static_cast<std::uint64_t>(load.clients) + 20;
    load.per_client = load.per_client > 20 ? load.per_client - 20 : 1;
    Result r = run(load);
    if (r.error) die(what + ": " + *r.error);
    // A run without a completed request has no useful rate, and as the peer's figure it would
    // become a divisor in the ratio.
    if (r.requests == 0) die(what + ": no request completed");
    return r;
}

// Chooses the server, builds the request maker and the reply check, and returns them as one Load.
// The closures outlive this call, so they copy the requests, sessions and expected texts. The two
// asset replies are captured by reference and must live in the caller for as long as the Load is
// used, which they do in main.
Load row_load(RowId row, const Options& o, const Side& side, const Endpoint& community, const Paths& p,
              const std::string& index_reply, const std::string& app_reply) {
    Load load;
    load.clients = o.clients;
    load.time = std::chrono::duration<double>(o.seconds);
    const Endpoint& e = row == Changes ? side.changes : row == Owner ? community : side.board;
    load.port = e.port;
    const std::string host = e.host;
    const std::vector<Session> sessions = e.sessions;
    switch (row) {
    case Assets: {
        const std::string index = get(host, "/"), app = get(host, "/app.js");
        // Even calls fetch the page and odd calls the script, so each client loads both about
        // equally. The check below uses the same parity to choose the reply it expects.
        load.make = [index, app](int, std::uint64_t i) { return i % 2 ? app : index; };
        load.check = [&index_reply, &app_reply](int, std::uint64_t i, std::string_view reply) -> std::optional<std::string> {
            if (reply != (i % 2 ? app_reply : index_reply)) return std::string("asset reply differs");
            return std::nullopt;
        };
        break;
    }
    case Reads: {
        std::vector<std::string> requests;
        // One finished request per session is built before the run, so a client only copies a
        // string while the clock runs. The client number indexes this list, so there must be at
        // least as many sessions as clients.
        for (const Session& s : sessions) requests.push_back(post(host, "/api/list", "{\"args\":[]}", s.cookie, s.csrf));
        const std::string want = seeded_list();
        load.make = [requests](int c, std::uint64_t) { return requests[static_cast<std::size_t>(c)]; };
        load.check = [want](int, std::uint64_t, std::string_view reply) { return steps_reply(reply, want); };
        break;
    }
    case Owner: {
        // Every client reads the first page of the shared board.
        std::vector<std::string> requests;
        const std::string body = "{\"args\":[\"\",\"0\",\"" + std::to_string(page) + "\"]}";
        for (const Session& s : sessions) requests.push_back(post(host, "/api/feed", body, s.cookie, s.csrf));
        const std::string want = feed_page(o.posts, sessions.front());
        load.make = [requests](int c, std::uint64_t) { return requests[static_cast<std::size_t>(c)]; };
        load.check = [want](int, std::uint64_t, std::string_view reply) { return steps_reply(reply, want); };
        break;
    }
    case Changes: {
        std::vector<std::string> requests, wants;
        for (const Session& s : sessions) {
            requests.push_back(post(host, "/ext/changes", "{}", s.cookie, s.csrf));
            // The cursor depends on the user, so each client has its own expected reply. It stays
            // fixed because no row writes to this server.
            const std::string cursor = sha256(p.integrations_sha + ":" + s.user_id + ":0:0");
            wants.push_back(reply_bytes("application/json; charset=utf-8",
                                        "{\"cursor\":\"" + cursor + "\",\"ok\":true}"));
        }
        load.make = [requests](int c, std::uint64_t) { return requests[static_cast<std::size_t>(c)]; };
        load.check = [wants](int c, std::uint64_t, std::string_view reply) -> std::optional<std::string> {
            if (reply != wants[static_cast<std::size_t>(c)]) return std::string("cursor reply differs");
            return std::nullopt;
        };
        break;
    }
    case Writes: {
        load.per_client = write_cap;
        load.make = [host, sessions](int c, std::uint64_t i) {
            const Session& s = sessions[static_cast<std::size_t>(c)];
            // Even calls set task 1 to done and odd calls undo it, so successive writes of a
            // client alternate the value. The request id follows the call index, and measure keeps
            // the indexes of the warm-up and the measured run apart.
            const std::string body = std::string("{\"args\":[\"1\",") + (i % 2 ? "false" : "true") +
                                     "],\"request_id\":\"w" + std::to_string(i) + "\"}";
            return post(host, "/api/complete", body, s.cookie, s.csrf);
        };
        // Only this exact 503 body counts as a request to try again. Any other 503 goes on to the
        // check, which expects status 200, and ends the program.
        load.retry = [](std::string_view reply) {
            return reply.starts_with("HTTP/1.1 503 ") &&
                   reply.ends_with("{\"error\":\"DATABASE: storage unavailable; retry the same request id\",\"ok\":false}");
        };
        load.check = [](int, std::uint64_t, std::string_view reply) {
            return steps_reply(reply, "{\"committed\":true,\"ok\":true,\"result\":{\"ok\":true,\"value\":true},\"steps\":");
        };
        break;
    }
    default:
        break;
    }
    return load;
}

// write + fdatasync of 4 KiB pages, over and over, in the database's directory.
double fdatasync_rate(const std::string& dir, double seconds) {
    const std::string path = dir + "/fdatasync-probe";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open " + path + ": " + std::strerror(errno));
    // Inside this function the name means a 4 KiB buffer and hides the feed's page-size constant.
    std::string page(4096, 'x');
    // Fills 256 pages, 1 MiB, and syncs them before the clock starts. The timed writes then
    // overwrite existing pages and leave the file size alone, so fdatasync does not have to store
    // a new size each time.
    for (int i = 0; i < 256; ++i)
        if (::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) die("write probe");
    ::fsync(fd);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::uint64_t n = 0;
    while (Clock::now() < end && n < 1000000) {
        // The position wraps after 256 pages, so write 257 goes to offset 4096 again and the file
        // does not grow.
        if (::pwrite(fd, page.data(), page.size(), static_cast<off_t>((n % 256) * 4096)) !=
            static_cast<ssize_t>(page.size()))
            die("pwrite probe");
        if (::fdatasync(fd) != 0) die("fdatasync probe");
        ++n;
    }
    // Uses the time that really passed, because the last sync may end after the planned limit and
    // would otherwise raise the rate.
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    ::unlink(path.c_str());
    return static_cast<double>(n) / took;
}

double argon2_ms() {
    unsigned char salt[16], out[32];
    RAND_bytes(salt, sizeof salt);
    const auto began = Clock::now();
    // Two passes over 19456 KiB (19 MiB) in one lane, with a 16-byte salt and a 32-byte result.
    // The login row divides by this time, so the ratio shows the cost around the hash only while
    // the server uses the same settings. The salt is made before the clock starts.
    if (argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt, sizeof salt, out, sizeof out) != ARGON2_OK)
        die("argon2id failed");
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// Peak VmRSS of a process while `work` runs, sampled every millisecond.
template <class F>
long peak_during(pid_t pid, F&& work) {
    // Samples from a second thread while the work runs on the calling one. Only the sampler writes
    // the peak, so its separate load and store cannot lose a value. The last reading after the
    // join covers work that ended between two samples.
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), status_kib(pid, "VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    work();
    done = true;
    sampler.join();
    return std::max(peak.load(), status_kib(pid, "VmRSS"));
}

// ---------------------------------------------------------------- report

std::string cell(const std::vector<Result>& runs) {
    if (runs.empty()) return "-";
    std::vector<double> rate, p50, p99;
    for (const auto& r : runs) {
        rate.push_back(r.rate);
        p50.push_back(r.p50_ms);
        p99.push_back(r.p99_ms);
    }
    char text[96];
    // Each column is the median over the rounds on its own, so the three figures of a cell can
    // come from different rounds.
    std::snprintf(text, sizeof text, "%8.0f/s %6.2f %6.2f", median(rate), median(p50), median(p99));
    return text;
}

// With no ratios it returns "-" and leaves mid at its former value. Otherwise mid receives the
// unrounded median, and verdicts are decided on that and not on the two printed digits.
std::string ratio_text(const std::vector<double>& ratios, double& mid) {
    if (ratios.empty()) return "-";
    mid = median(ratios);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", mid, *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()));
    return text;
}

void line(const std::string& row, const std::string& ours, const std::string& theirs, const std::string& ratio,
          const std::string& target, const std::string& verdict) {
    std::printf("%-30s %-25s %-25s %-20s %-12s %s\n", row.c_str(), ours.c_str(), theirs.c_str(), ratio.c_str(),
                target.c_str(), verdict.c_str());
}

// Both bounds include the target itself, so exactly 0.8 meets ">= 0.8" and exactly 1.15 meets "<=
// 1.15".
std::string verdict(double value, double target, bool at_least) {
    return (at_least ? value >= target : value <= target) ? "met" : "missed";
}

double load_average() {
    double one = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0;
        std::fclose(f);
    }
    return one;
}

Options options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&](std::string_view name) -> std::optional<std::string> {
            // The equals sign is part of the match: "--rounds=5" gives "5", while "--rounds" alone
            // gives nothing and ends in the usage text. The size is tested before the character at
            // that position is read.
            if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=')
                return std::string(a.substr(name.size() + 1));
            return std::nullopt;
        };
        if (a == "--quick") {
            // Later options win over earlier ones, so --quick --posts=100 seeds 100 posts, while
            // --posts=100 --quick seeds 40.
            o.quick = true;
            o.rounds = 1;
            o.seconds = 0.4;
            o.warmup = 0.1;
            o.logins = 3;
            o.posts = 40;
        } else if (auto v = value("--rounds")) {
            o.rounds = std::max(1, std::atoi(v->c_str()));
        } else if (auto v = value("--seconds")) {
            o.seconds = std::max(0.05, std::atof(v->c_str()));
        } else if (auto v = value("--clients")) {
            o.clients = std::clamp(std::atoi(v->c_str()), 1, 16);
        } else if (auto v = value("--logins")) {
            // Leaves room for the 16 logins of a full set of clients, so at most 14 of the 30
            // attempts are spent on the login row.
            o.logins = std::clamp(std::atoi(v->c_str()), 1, auth_limit - 16);
        } else if (auto v = value("--posts")) {
            o.posts = std::clamp(std::atoi(v->c_str()), 1, 500);
        } else if (auto v = value("--work")) {
            o.work = *v;
        } else if (auto v = value("--app")) {
            o.app = *v;
        } else if (auto v = value("--only")) {
            o.only = "," + *v + ",";
        } else {
            die("usage: vorlan-bench-web [--quick] [--rounds=N] [--seconds=S] [--clients=N] [--logins=N] [--work=DIR] [--app=PATH]\n       [--posts=N] [--only=writes,reads,changes,assets,owner]");
        }
    }
    if (o.logins + o.clients > auth_limit) o.logins = auth_limit - o.clients;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = options(argc, argv);
    const auto began = Clock::now();
    Paths p;
    p.app = o.app;
    p.web = std::string(VORLAN_SOURCE_DIR) + "/assets/web";
    p.peer = std::string(VORLAN_BENCH_DIR) + "/peer/server.js";
    std::error_code ignored;
    // The whole work directory is deleted before anything is created in it, so --work must name a
    // directory whose content may go. Left-over databases would otherwise hold accounts and tasks
    // that the seeding checks refuse.
    fsys::remove_all(o.work, ignored);
    fsys::create_directories(o.work);
    // canonical needs an existing path, so the directory is created first. The result is absolute,
    // and the children therefore receive paths that do not depend on their working directory.
    const std::string work = fsys::canonical(o.work).string();
    p.logs = work + "/logs";
    fsys::create_directories(p.logs);

    // The peer runs when Node.js can load better-sqlite3 from bench/peer.
    std::string out;
    const std::string node = NODE_EXECUTABLE;
    std::string no_peer;
    // CMake stores a value ending in -NOTFOUND when it cannot find a program. A missing peer is no
    // failure: p.node stays empty, our side runs alone and the ratios against the peer print as
    // "-".
    if (node.empty() || node.ends_with("-NOTFOUND")) {
        no_peer = "node not found";
    } else if (command({node, "-e", "require('" + std::string(VORLAN_BENCH_DIR) + "/peer/node_modules/better-sqlite3')"},
                       "", out, p.logs + "/peer-check.log") != 0) {
        no_peer = "better-sqlite3 not built in bench/peer (scripts/install-deps bench-web)";
    } else {
        p.node = node;
    }

    for (auto [dir, tmpl, sha] : {std::tuple{&p.board, "taskboard", &p.board_sha},
                                  std::tuple{&p.integrations, "integrations", &p.integrations_sha},
                                  std::tuple{&p.community, "community", &p.community_sha}}) {
        *dir = work + "/" + tmpl;
        if (command({p.app, "new", *dir, "--template", tmpl}, "", out, p.logs + "/new.log") != 0) die("new: " + out);
        *sha = parse_json(out)["project_sha256"].get<std::string>();
    }
    const std::string index_reply = reply_bytes("text/html; charset=utf-8", read_file(p.web + "/index.html"));
    const std::string app_reply = reply_bytes("text/javascript; charset=utf-8", read_file(p.web + "/app.js"));

    std::array<std::array<Cell, 2>, RowCount> cells;  // [row][0 vorlan, 1 peer]
    std::vector<double> disk, login_ms, hash_ms, login_ratio;
    std::vector<double> idle_kib, peak_kib, peer_idle_kib, peer_peak_kib;
    std::vector<double> loads{load_average()};
    auto selected = [&](std::string_view key) {
        return o.only.empty() || o.only.find("," + std::string(key) + ",") != std::string::npos;
    };
    // The large owner's boards outlive the rounds: set up once, only read.
    std::array<Endpoint, 2> community;
    if (selected("owner")) {
        start_community(p, o, work + "/community/vorlan", false, community[0]);
        if (!p.node.empty()) start_community(p, o, work + "/community/peer", true, community[1]);
    }

    for (int round = 0; round < o.rounds; ++round) {
        const std::string dir = work + "/round-" + std::to_string(round);
        // The vector gets its final size here and does not grow afterwards, so the reference to
        // our side and the pointers into the endpoints stay good for the round.
        std::vector<Side> sides(p.node.empty() ? 1 : 2);
        // Alternate which side goes first, in set-up and in every row.
        const bool peer_first = round % 2 == 1 && sides.size() == 2;
        Side& ours = sides[0];
        start_vorlan(p, o, dir + "/vorlan", ours);
        if (sides.size() == 2) start_peer(p, o, dir, sides[1]);
        std::vector<int> order = {0};
        if (sides.size() == 2) order = peer_first ? std::vector<int>{1, 0} : std::vector<int>{0, 1};
        idle_kib.push_back(static_cast<double>(ours.board.idle_kib));
        if (sides.size() == 2) peer_idle_kib.push_back(static_cast<double>(sides[1].board.idle_kib));

        // Writes must come last. They change the done mark of task 1, and the reads row expects
        // all five tasks as seeded, so running writes first could make its check fail.
        for (RowId row : {Reads, Owner, Changes, Assets, Writes}) {
            static constexpr std::array<const char*, RowCount> keys = {"writes", "reads", "changes", "assets", "owner"};
            if (!selected(keys[row])) continue;
            bool disk_done = false;
            for (int s : order) {
                Side& side = sides[static_cast<std::size_t>(s)];
                // The disk probe runs once a round in either order. If our side goes first, the
                // probe follows our run; if the peer goes first, it comes before the peer's run.
                // That gives one disk figure per round, and the table can pair disk[i] with our
                // write run i.
                if (row == Writes && !disk_done && s == 1) {
                    disk.push_back(fdatasync_rate(ours.data, o.seconds));
                    disk_done = true;
                }
                Load load = row_load(row, o, side, community[static_cast<std::size_t>(s)], p, index_reply, app_reply);
                const std::string what = std::string(row_names[row]) + " (" + side.name + ", round " +
                                         std::to_string(round + 1) + ")";
                Result r;
                if (row == Reads) {
                    // The sampled time includes the warm-up, since measure does both. r is set on
                    // this thread, and the sampler touches only the peak.
                    const long peak = peak_during(side.board.server.pid(), [&] { r = measure(o, load, what); });
                    (s == 0 ? peak_kib : peer_peak_kib).push_back(static_cast<double>(peak));
                } else {
                    r = measure(o, load, what);
                }
                cells[row][static_cast<std::size_t>(s)].runs.push_back(r);
                if (row == Writes && !disk_done) {
                    disk.push_back(fdatasync_rate(ours.data, o.seconds));
                    disk_done = true;
                }
            }
        }

        // Login: one client; each login against one Argon2id hash beside it.
        std::vector<double> logins, hashes;
        for (int i = 0; i < o.logins; ++i) {
            // Each hash is timed just before a login, so both see the machine in nearly the same
            // state. The medians of the two lists are divided per round, which keeps one slow
            // login from deciding the ratio.
            hashes.push_back(argon2_ms());
            const auto t = Clock::now();
            login(ours.board, username(i % o.clients));
            logins.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
        login_ms.push_back(median(logins));
        hash_ms.push_back(median(hashes));
        login_ratio.push_back(median(logins) / median(hashes));
        loads.push_back(load_average());
        for (Side& side : sides) {
            // The servers of this round end here, and the next round starts on empty directories.
            // The community servers stay up because their data is only read from now on.
            side.board.server.stop();
            side.changes.server.stop();
        }
    }

    // ------------------------------------------------------------ table
    std::printf("\nbench-web: %d round(s), %d clients, %.2f s per run, load average %.1f-%.1f, %u CPUs\n", o.rounds,
                o.clients, o.seconds, *std::min_element(loads.begin(), loads.end()),
                *std::max_element(loads.begin(), loads.end()), std::thread::hardware_concurrency());
    if (!no_peer.empty()) std::printf("peer not run: %s; our side alone\n", no_peer.c_str());
    line("row", "vorlan  req/s  p50  p99 ms", "peer  req/s  p50  p99 ms", "ratio [range]", "target", "verdict");
    auto per_round = [&](RowId row) {
        std::vector<double> ratios;
        const auto& a = cells[row][0].runs;
        const auto& b = cells[row][1].runs;
        // Our rate over the peer's, so higher is better: 3000 against 1000 requests per second
        // gives 3.0. Without a peer its list is empty, the shorter length is 0 and no ratio comes
        // out.
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) ratios.push_back(a[i].rate / b[i].rate);
        return ratios;
    };
    double mid = 0;
    {
        std::vector<double> vs_disk;
        for (std::size_t i = 0; i < disk.size(); ++i) vs_disk.push_back(cells[Writes][0].runs[i].rate / disk[i]);
        char disk_cell[64];
        std::snprintf(disk_cell, sizeof disk_cell, "%8.0f/s fdatasync", median(disk));
        std::string r = ratio_text(vs_disk, mid);
        line("durable writes / disk", cell(cells[Writes][0].runs), disk_cell, r, ">= 0.8", verdict(mid, 0.8, true));
        r = ratio_text(per_round(Writes), mid);
        // Twice the peer's rate is not enough on its own: its p99 must not be beaten.
        auto p99 = [](const std::vector<Result>& runs) {
            std::vector<double> ms;
            for (const Result& run : runs) ms.push_back(run.p99_ms);
            return median(ms);
        };
        // Compares the median p99 of both sides, and a tie passes. A rate of 2.5 times the peer's
        // still prints "missed" if our p99 is the higher one.
        const bool tail = cells[Writes][1].runs.empty() || p99(cells[Writes][0].runs) <= p99(cells[Writes][1].runs);
        line("durable writes / peer", cell(cells[Writes][0].runs), cell(cells[Writes][1].runs), r, ">= 2.0, p99",
             r == "-" ? "-" : (tail ? verdict(mid, 2.0, true) : "missed"));
    }
    for (auto [row, name] : {std::pair{Reads, "reads"}, std::pair{Owner, "large owner reads"},
                             std::pair{Changes, "change cursor"},
                             std::pair{Assets, "assets (/ and /app.js)"}}) {
        std::string r = ratio_text(per_round(row), mid);
        line(name, cell(cells[row][0].runs), cell(cells[row][1].runs), r, ">= 3.5", r == "-" ? "-" : verdict(mid, 3.5, true));
    }
    {
        char ours[64], theirs[64];
        std::snprintf(ours, sizeof ours, "%.1f ms login", median(login_ms));
        std::snprintf(theirs, sizeof theirs, "%.1f ms Argon2id", median(hash_ms));
        // This ratio is a cost, login time over hash time, so lower is better and the verdict
        // tests the other direction. A value of 1.10 means that all work around the hash adds
        // about a tenth.
        std::string r = ratio_text(login_ratio, mid);
        line("login (1 client)", ours, theirs, r, "<= 1.15", verdict(mid, 1.15, false));
    }
    auto mib = [](const std::vector<double>& kib) {
        if (kib.empty()) return std::string("-");
        char text[32];
        std::snprintf(text, sizeof text, "%.1f MiB", median(kib) / 1024);
        return std::string(text);
    };
    line("idle memory (RSS)", mib(idle_kib), mib(peer_idle_kib), "-", "<= 8 MiB",
         verdict(median(idle_kib) / 1024, 8, false));
    line("memory under reads (peak)", mib(peak_kib), mib(peer_peak_kib), "-", "<= 32 MiB",
         peak_kib.empty() ? "-" : verdict(median(peak_kib) / 1024, 32, false));
    std::uint64_t retries = 0;
    for (const auto& sides : cells)
        for (const auto& c : sides)
            for (const auto& r : c.runs) retries += r.retries;
    if (retries) std::printf("%llu write(s) answered 503 and were resent with the same request id\n",
                             static_cast<unsigned long long>(retries));
    if (selected("owner")) {
        std::size_t bytes = 64;  // the entries' type texts and the id counter
        // Adds up the length of each post as JSON plus one byte. For 500 posts the bodies alone
        // come to 995,000 bytes, or about 0.95 MiB, and the other fields bring the rest.
        for (int k = 1; k <= o.posts; ++k) bytes += post_json(k, community[0].sessions.front()).size() + 1;
        std::printf("large owner: %d posts of %d bytes, about %.2f MiB of stored values, first page of 10 read\n",
                    o.posts, post_bytes, static_cast<double>(bytes) / 1048576);
    }
    std::printf("every reply checked; %.0f s in all\n", std::chrono::duration<double>(Clock::now() - began).count());
    return 0;
}
