// The writer of an open database: the host's write transactions (route
// calls, files, registration, login, logout) go through it.
#pragma once

#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "database/sqlite.hpp"

namespace vorlan_app::database {

// The writer of an open database. Work handed to it runs in arrival
// order, each inside its own savepoint of one transaction on the
// committer's kept connection, and the batch ends with one COMMIT: one
// fsync covers every piece of work that queued while the previous COMMIT
// ran. A piece that fails is rolled back to its savepoint alone; a COMMIT
// that fails fails every piece of its batch.
class Committer {
public:
    // Runs on the committer's connection inside the batch's transaction:
    // true keeps what it wrote, false undoes it (it still succeeds), an
    // error undoes it and is the caller's answer. `mark` notes something
    // the work left done in the database (the receipt sweep, its second): a
    // value the work sets reaches the members after it only when the work
    // is kept, and the next batches only when its batch committed and no
    // other connection has written since; otherwise it starts as INT64_MIN.
    using Work = std::function<std::expected<bool, vorlan_app::Error>(Connection&, std::int64_t& mark)>;
    // Runs right after each batch's BEGIN (a test's way in).
    using Hook = std::function<std::expected<void, Error>(Connection&)>;

    // `connection`, when given, has the host's settings and is used first.
    Committer(std::string path, std::optional<Connection> connection);
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;
    ~Committer();

    // What `run` returns, or what the work threw, given once the COMMIT of
    // the batch holding the work has returned.
    using Done = std::move_only_function<void(std::expected<void, vorlan_app::Error>, std::exception_ptr)>;

    // Returns once the COMMIT of the batch holding `work` has returned:
    // nothing when both succeeded, else the work's or the COMMIT's text.
    std::expected<void, vorlan_app::Error> run(const Work& work);
    // Returns at once; `done` is called on the committer's own thread (or,
    // when that thread cannot be started, on this one before returning), so
    // it must not hold the last share of the committer.
    // The caller need not wait, so more writes can share one COMMIT than
    // there are threads waiting for theirs.
    void submit(Work work, Done done);

    struct Stats {
        std::uint64_t batches = 0;
        std::uint64_t operations = 0;
        std::uint64_t largest = 0;
    };
    Stats stats() const;
    // Work queued and not yet taken into a batch.
    std::size_t waiting() const;
    void set_begun(Hook hook);

private:
    struct Ticket;
    // Runs everything queued as one batch; called and returns with `lock` held.
    void lead(std::unique_lock<std::mutex>& lock);
    // The committer's own thread: leads whenever work waits and no batch runs.
    void serve();
    void commit(std::vector<Ticket*> pending);
    // One transaction over `pending`; true when it committed. Members to run
    // again after a lost transaction go to `again`; the others hold their
    // answers.
    bool round(Connection& db, const std::vector<Ticket*>& pending, std::vector<Ticket*>& again);

    const std::string path_;
    std::optional<Connection> connection_;  // used by one batch at a time
    mutable std::mutex mutex_;
    std::condition_variable turned_;
    std::vector<Ticket*> queue_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;  // started by the first submit
    Stats stats_;
    Hook begun_;
    // Used by one batch at a time: the mark as of the last COMMIT, and the
    // connection's data_version then (unchanged while no other connection
    // has written).
    std::int64_t mark_ = INT64_MIN;
    std::int64_t version_ = -1;
};

}  // namespace vorlan_app::database
