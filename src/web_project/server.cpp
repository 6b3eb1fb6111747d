// The listener, the connection queue and the four workers.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "database/crypto.hpp"
#include "json/json.hpp"
#include "web_project/queue.hpp"
#include "web_project/web_project.hpp"

namespace vorlan_app::web_project {

namespace {

constexpr auto write_time = std::chrono::seconds(2);
constexpr auto busy_write_time = std::chrono::milliseconds(100);
constexpr auto drain_time = std::chrono::milliseconds(100);
constexpr std::size_t drain_limit = 65536;
// Connections drained at once off the workers; more are drained by the
// worker that answered them.
constexpr std::size_t closing_limit = 256;
// Requests that may be in hand at once without a worker waiting for their
// write's COMMIT; beyond it a worker waits, as it does for every other
// write, so the connections held stay bounded.
constexpr std::ptrdiff_t waiting_limit = 32;

struct Job {
    net::Socket connection;
    // Set when the listener accepts, not when a worker picks the job up, because the request
    // deadline is counted from here.
    Clock::time_point accepted;
};

// A reply that waited for its write's COMMIT, back for a worker to send.
struct Finished {
    std::unique_ptr<Job> job;
    Reply reply;
};

using Item = std::variant<Job, Finished>;

struct Shared {
    Queue<Item> queue{queue_capacity};
    std::atomic<std::ptrdiff_t> waiting{0};  // requests handled without waiting
    net::Closer closer{drain_time, drain_limit, closing_limit};
};

void send(Shared& shared, Job& job, Reply reply) {
    (void)std::move(reply).write(job.connection, security);
    shared.closer.close(std::move(job.connection));
}

// One request on a connection: read, checked, dispatched; never fails.
// With `later`, a route write's reply may go there instead: nothing then.
std::optional<Reply> respond(const Host& host, net::Stream& connection, Clock::time_point deadline, Later* later) {
    auto request = web_project::request(connection, host.checks(), deadline);
    if (!request) return Reply::json(400, Json{{"error", std::move(request.error())}, {"ok", false}});
    try {
        if (later == nullptr) {
            auto reply = dispatch(host, std::move(*request));
            if (!reply) return error(reply.error());
            return std::move(*reply);
        }
        auto reply = dispatch(host, std::move(*request), std::move(*later));
        if (!reply) return error(reply.error());
        return std::move(*reply);
    } catch (const std::exception&) {
        // A fault in one request must not take the worker (and the server) down.
        return internal_error();
    }
}

void answer(const Host& host, Job taken, const std::shared_ptr<Shared>& shared) {
    // Without a write time-out a stalled peer could hold the worker for
    // ever: such a connection is closed unanswered.
    if (!taken.connection.set_write_timeout(write_time)) return;
    const auto deadline = taken.accepted + request_time;
    if (shared->waiting.load() >= waiting_limit) {
        return send(*shared, taken, std::move(*respond(host, taken.connection, deadline, nullptr)));
    }
    ++shared->waiting;
    auto job = std::make_unique<Job>(std::move(taken));
    // The connection is the answer's once the write is handed over: it may
    // be answered on another worker before `respond` returns here.
    Later later = [shared, handed = job.get()](Reply reply) {
        shared->queue.push_first(Finished{std::unique_ptr<Job>(handed), std::move(reply)});
    };
    auto reply = respond(host, job->connection, deadline, &later);
    if (!reply) {
        (void)job.release();
        return;
    }
    --shared->waiting;
    send(*shared, *job, std::move(*reply));
}

void work(std::shared_ptr<const Host> host, std::shared_ptr<Shared> shared) {
    // The worker's requests share one database connection (reopened after
    // a failure of its file) instead of opening one and reading the schema
    // each. It is opened before the first request, so the descriptors the
    // server holds are the same from its start on.
    database::Keep keep(host->database);
    (void)host->database.connection();
    while (auto item = shared->queue.pop()) {
        if (auto* finished = std::get_if<Finished>(&*item)) {
            --shared->waiting;
            send(*shared, *finished->job, std::move(finished->reply));
        } else {
            answer(*host, std::move(std::get<Job>(*item)), shared);
        }
    }
}

// A stdio failure need not set errno; zero is turned into EIO so that the text never describes
// success.
std::string os_text(int code) { return fs::os_error(code == 0 ? EIO : code); }

}  // namespace

// Inside the initialisers the plain names mean the parameters, not the members. Only the two
// strings are moved out of origins, so reading its secure flag afterwards is still valid.
Host::Host(project::Project project, database::Database database, Origins origins, std::string cookie)
    : project(std::move(project)),
      database(std::move(database)),
      host(std::move(origins.host)),
      origin(std::move(origins.origin)),
      cookie(std::move(cookie)),
      secure(origins.secure) {}

// Browsers do not separate cookies by port. A name derived from the module keeps two projects with
// different modules on the same loopback host from overwriting each other's session.
std::string cookie_name(std::string_view module) { return "vorlan_" + database::hash(module).substr(0, 16); }

Reply internal_error() { return Reply::json(500, Json{{"error", "internal error"}, {"ok", false}}); }

std::string serve(project::Project project, std::string_view data_dir, std::uint16_t port,
                  std::optional<std::string_view> public_origin) {
    auto listener = net::Listener::loopback(port);
    if (!listener) return listener.error().text();
    auto address = listener->address();
    if (!address) return address.error().text();

    bool loopback_connector = false;
    for (const auto& connector : project.manifest.extensions.connectors) {
        loopback_connector = loopback_connector || connector.loopback_test;
    }
    auto checked = origins(public_origin, loopback_connector, *address);
    if (!checked) return checked.error().text();

    auto database = database::Database::open(project, data_dir, false);
    if (!database) return database.error().text();
    std::string cookie = cookie_name(project.manifest.module);

    auto host =
        std::make_shared<const Host>(std::move(project), std::move(*database), std::move(*checked), std::move(cookie));
    auto shared = std::make_shared<Shared>();
    for (int i = 0; i < workers; ++i) {
        try {
            std::thread(work, host, shared).detach();
        } catch (const std::system_error& failure) {
            shared->queue.close();
            return std::string("failed to spawn thread: ") + failure.what();
        }
    }

    const Json line{{"listen", "http://" + *address},
                    {"ok", true},
                    {"profile", profile},
                    {"project_sha256", host->project.project_sha256},
                    {"url", host->origin},
                    {"workers", workers}};
    const std::string text = json::write(line) + "\n";
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        shared->queue.close();
        return os_text(errno);
    }

    const std::string busy = Reply::json(503, Json{{"error", "server busy"}, {"ok", false}}).head(security) +
                             json::write(Json{{"error", "server busy"}, {"ok", false}});
    for (;;) {
        auto connection = listener->accept();
        if (!connection) {
            // The workers answer what is queued, then end.
            shared->queue.close();
            return connection.error().text();
        }
        Item item{Job{std::move(*connection), Clock::now()}};
        if (shared->queue.try_push(item)) continue;
        Job& job = std::get<Job>(item);
        (void)job.connection.set_write_timeout(busy_write_time);
        (void)job.connection.write_all(busy);
    }
}

}  // namespace vorlan_app::web_project
