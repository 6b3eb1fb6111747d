// The committer: one transaction for every write that queued meanwhile.
#include <climits>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "database/committer.hpp"
#include "database/internal.hpp"

namespace vorlan_app::database {

struct Committer::Ticket {
    const Work* work = nullptr;
    std::expected<void, vorlan_app::Error> outcome;
    std::exception_ptr thrown;
    bool finished = false;  // under the committer's mutex
    // Set for submitted work: the ticket owns its work and is answered
    // through `done`, then deleted, by the batch that held it.
    Work owned;
    Done done;
};

Committer::Committer(std::string path, std::optional<Connection> connection)
    : path_(std::move(path)), connection_(std::move(connection)) {}

Committer::~Committer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    turned_.notify_all();
    // The thread answers whatever was submitted before it ends.
    if (thread_.joinable()) thread_.join();
}

std::expected<void, vorlan_app::Error> Committer::run(const Work& work) {
    Ticket ticket;
    ticket.work = &work;
    std::unique_lock lock(mutex_);
    queue_.push_back(&ticket);
    // Whoever finds no batch running commits everything queued so far,
    // its own work included; the others wait for the batch that holds theirs.
    while (!ticket.finished) {
        if (running_) {
            turned_.wait(lock);
            continue;
        }
        lead(lock);
    }
    if (ticket.thrown) std::rethrow_exception(ticket.thrown);
    return std::move(ticket.outcome);
}

void Committer::submit(Work work, Done done) {
    auto ticket = std::make_unique<Ticket>();
    ticket->owned = std::move(work);
    ticket->work = &ticket->owned;
    ticket->done = std::move(done);
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { serve(); });
        } catch (const std::system_error&) {
            // No thread: the caller waits for its own COMMIT instead.
            lock.unlock();
            std::expected<void, vorlan_app::Error> outcome;
            std::exception_ptr thrown;
            try {
                outcome = run(ticket->owned);
            } catch (...) {
                thrown = std::current_exception();
            }
            ticket->done(std::move(outcome), thrown);
            return;
        }
    }
    queue_.push_back(ticket.get());
    ticket.release();  // the batch that takes it deletes it
    const bool idle = !running_;
    lock.unlock();
    if (idle) turned_.notify_all();
}

void Committer::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        turned_.wait(lock, [&] { return (!running_ && !queue_.empty()) || (stopping_ && queue_.empty()); });
        if (queue_.empty()) return;
        lead(lock);
    }
}

void Committer::lead(std::unique_lock<std::mutex>& lock) {
    running_ = true;
    std::vector<Ticket*> batch(queue_.begin(), queue_.end());
    queue_.clear();
    lock.unlock();
    try {
        commit(batch);
    } catch (...) {
        // Nothing may leave the batch running for ever: every member
        // gets the failure (none of them is acknowledged).
        for (Ticket* member : batch) member->thrown = std::current_exception();
        connection_.reset();
        version_ = -1;
    }
    std::vector<Ticket*> submitted;
    lock.lock();
    running_ = false;
    ++stats_.batches;
    stats_.operations += batch.size();
    stats_.largest = std::max<std::uint64_t>(stats_.largest, batch.size());
    for (Ticket* member : batch) {
        // A waiting caller's ticket may be gone as soon as it is finished.
        if (member->done) {
            submitted.push_back(member);
        } else {
            member->finished = true;
        }
    }
    lock.unlock();
    turned_.notify_all();
    for (Ticket* member : submitted) {
        const std::unique_ptr<Ticket> owned(member);
        try {
            owned->done(std::move(owned->outcome), owned->thrown);
        } catch (...) {
            // The answer could not be passed on; the batch is unaffected.
        }
    }
    lock.lock();
}

Committer::Stats Committer::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

std::size_t Committer::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void Committer::set_begun(Hook hook) {
    std::lock_guard lock(mutex_);
    begun_ = std::move(hook);
}

namespace {

// Lost: the member could not be undone alone; its transaction must not commit.
enum class Step { Kept, Undone, Failed, Lost };

// One member inside its savepoint: what it wrote stays only when it says so.
Step member(Connection& db, const Committer::Work& work, std::int64_t& mark, std::expected<void, vorlan_app::Error>& outcome,
            std::exception_ptr& thrown) {
    if (auto set = db.execute("SAVEPOINT member"); !set) {
        outcome = db_fail(set.error());
        return Step::Failed;
    }
    std::expected<bool, vorlan_app::Error> done;
    std::int64_t noted = mark;
    try {
        done = work(db, noted);
    } catch (...) {
        thrown = std::current_exception();
        done = std::unexpected(vorlan_app::Error{});
    }
    if (done && *done) {
        auto kept = db.execute("RELEASE member");
        if (kept) {
            outcome = {};
            mark = noted;
            return Step::Kept;
        }
        done = db_fail(kept.error());
    }
    // Some failures end the whole transaction; then there is no savepoint left.
    if (!db.autocommit()) {
        if (auto undone = db.execute("ROLLBACK TO member; RELEASE member"); !undone) {
            outcome = db_fail(undone.error());
            (void)db.execute("ROLLBACK");
            return Step::Lost;
        }
    }
    if (done) {
        outcome = {};
        return Step::Undone;
    }
    outcome = std::unexpected(std::move(done.error()));
    return Step::Failed;
}

}  // namespace

bool Committer::round(Connection& db, const std::vector<Ticket*>& pending, std::vector<Ticket*>& again) {
    auto answer_all = [&](const vorlan_app::Error& error) {
        for (Ticket* t : pending) t->outcome = std::unexpected(error);
        return false;
    };
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate);
    if (!tx) return answer_all(db_fail(tx.error()).error());
    Hook hook;
    {
        std::lock_guard lock(mutex_);
        hook = begun_;
    }
    if (hook) {
        if (auto ready = hook(db); !ready) return answer_all(db_fail(ready.error()).error());
    }
    std::vector<Ticket*> done;  // succeeded, waiting for the COMMIT
    const auto version = db.integer("PRAGMA data_version");
    std::int64_t mark = version && *version == version_ ? mark_ : INT64_MIN;
    for (std::size_t k = 0; k < pending.size(); ++k) {
        Ticket* t = pending[k];
        const Step step = member(db, *t->work, mark, t->outcome, t->thrown);
        if (db.autocommit() || step == Step::Lost) {
            // The failure took the transaction with it (or it could not be
            // kept; closing the connection undoes it): whatever the members
            // before wrote is gone, so they run again, and so do the rest.
            if (step != Step::Failed && step != Step::Lost) t->outcome = db_fail(db.error());
            again.insert(again.end(), done.begin(), done.end());
            again.insert(again.end(), pending.begin() + static_cast<std::ptrdiff_t>(k) + 1, pending.end());
            return false;
        }
        if (step != Step::Failed) done.push_back(t);
    }
    auto committed = tx->commit();
    if (committed) {
        mark_ = mark;
        version_ = version ? *version : -1;
        return true;  // every member of `done` already holds its success
    }
    const auto failed = db_fail(committed.error());
    for (Ticket* t : done) t->outcome = failed;
    return false;
}

void Committer::commit(std::vector<Ticket*> pending) {
    // Each round either commits or answers at least one member for good,
    // so a batch takes at most as many rounds as it has members.
    while (!pending.empty()) {
        if (!connection_) {
            auto opened = open_connection(path_);
            if (!opened) {
                for (Ticket* t : pending) t->outcome = std::unexpected(opened.error());
                return;
            }
            connection_.emplace(std::move(*opened));
        }
        std::vector<Ticket*> again;
        if (round(*connection_, pending, again)) {
            if (!connection_->reusable()) {
                connection_.reset();
                version_ = -1;
            }
            return;
        }
        // After a failed BEGIN or COMMIT or a lost transaction the connection
        // may be unusable: the next round, or the next batch, opens a fresh one.
        connection_.reset();
        version_ = -1;
        pending = std::move(again);
    }
}

}  // namespace vorlan_app::database
