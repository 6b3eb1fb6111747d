// The hand-off from the accepting thread to the workers: bounded, never
// blocks the sender, closed when the sender goes away. A second lane, taken
// first and bounded by its senders, brings work back that waited elsewhere.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vorlan_app::web_project {

template <typename T>
class Queue {
public:
    explicit Queue(std::size_t capacity) : capacity_(capacity) {}

    // False when full (or closed): the item comes back untouched.
    bool try_push(T& item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Into the first lane: never refused, even once closed.
    void push_first(T item) {
        {
            std::lock_guard lock(mutex_);
            first_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    // Waits for the next item; nothing once closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !first_.empty() || !items_.empty(); });
        return take();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::optional<T> take() {  // under the mutex
        std::deque<T>& lane = first_.empty() ? items_ : first_;
        if (lane.empty()) return std::nullopt;
        T item = std::move(lane.front());
        lane.pop_front();
        return item;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> first_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace vorlan_app::web_project
