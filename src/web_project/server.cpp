// The listener, the connection queue and the four workers.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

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

struct Job {
    net::Socket connection;
    Clock::time_point accepted;
};

using Connections = Queue<Job>;

void answer(const Host& host, Job& job) {
    net::Socket& connection = job.connection;
    // Without a write time-out a stalled peer could hold the worker for
    // ever: such a connection is closed unanswered.
    if (!connection.set_write_timeout(write_time)) return;
    Reply reply = respond(host, connection, job.accepted + request_time);
    (void)std::move(reply).write(connection, security);
    net::drain(connection, drain_time, drain_limit);
}

void work(std::shared_ptr<const Host> host, std::shared_ptr<Connections> queue) {
    while (auto job = queue->pop()) {
        // Requests taken back to back share one database connection instead
        // of opening (and reading the schema) twice each; it is closed
        // before the worker waits, so an idle server holds none of its own.
        database::Keep keep(host->database);
        do {
            answer(*host, *job);
        } while ((job = queue->try_pop()));
    }
}

std::string os_text(int code) { return fs::os_error(code == 0 ? EIO : code); }

}  // namespace

Host::Host(project::Project project, database::Database database, Origins origins, std::string cookie)
    : project(std::move(project)),
      database(std::move(database)),
      host(std::move(origins.host)),
      origin(std::move(origins.origin)),
      cookie(std::move(cookie)),
      secure(origins.secure) {}

std::string cookie_name(std::string_view module) { return "vorlan_" + database::hash(module).substr(0, 16); }

Reply respond(const Host& host, net::Stream& connection, Clock::time_point deadline) {
    auto request = web_project::request(connection, host.checks(), deadline);
    if (!request) return Reply::json(400, Json{{"error", std::move(request.error())}, {"ok", false}});
    try {
        auto reply = dispatch(host, std::move(*request));
        if (!reply) return error(reply.error());
        return std::move(*reply);
    } catch (const std::exception&) {
        // A fault in one request must not take the worker (and the server) down.
        return Reply::json(500, Json{{"error", "internal error"}, {"ok", false}});
    }
}

std::string serve(project::Project project, std::string_view data_dir, std::uint16_t port,
                  std::optional<std::string_view> public_origin) {
    auto listener = net::Listener::loopback(port);
    if (!listener) return listener.error();
    auto address = listener->address();
    if (!address) return address.error();

    bool loopback_connector = false;
    for (const auto& connector : project.manifest.extensions.connectors) {
        loopback_connector = loopback_connector || connector.loopback_test;
    }
    auto checked = origins(public_origin, loopback_connector, *address);
    if (!checked) return checked.error();

    auto database = database::Database::open(project, data_dir, false);
    if (!database) return database.error();
    std::string cookie = cookie_name(project.manifest.module);

    auto host = std::make_shared<const Host>(std::move(project), std::move(*database), std::move(*checked),
                                             std::move(cookie));
    auto queue = std::make_shared<Connections>(queue_capacity);
    for (int i = 0; i < workers; ++i) {
        try {
            std::thread(work, host, queue).detach();
        } catch (const std::system_error& failure) {
            queue->close();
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
        queue->close();
        return os_text(errno);
    }

    const std::string busy = Reply::json(503, Json{{"error", "server busy"}, {"ok", false}}).head(security) +
                             json::write(Json{{"error", "server busy"}, {"ok", false}});
    for (;;) {
        auto connection = listener->accept();
        if (!connection) {
            // The workers answer what is queued, then end.
            queue->close();
            return connection.error();
        }
        Job job{std::move(*connection), Clock::now()};
        if (queue->try_push(job)) continue;
        (void)job.connection.set_write_timeout(busy_write_time);
        (void)job.connection.write_all(busy);
    }
}

}  // namespace vorlan_app::web_project
