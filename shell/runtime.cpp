// Worker threads for short tasks and a bounded pool of threads for blocking jobs.
//
// Both live for the whole process and are never torn down: their threads are detached, so a task
// that is still running when the process exits does not hold up the exit.
#include "runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace vellor::runtime {
namespace {

// A task that throws must not take its thread down with it.
void run_guarded(std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vellor runtime: task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vellor runtime: task failed\n");
    }
}

class Workers {
public:
    explicit Workers(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            try {
                std::thread([this] { loop(); }).detach();
                ++started_;
            } catch (const std::system_error&) {
                break;
            }
        }
        if (started_ == 0) {
            std::fprintf(stderr, "vellor runtime: no worker thread could be started\n");
            std::abort();
        }
    }

    void push(std::function<void()> task) {
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            run_guarded(task);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    unsigned started_ = 0;
};

// One thread per job in progress up to `kMaxThreads`; later jobs wait in order. Idle threads linger
// a while so a burst of calls does not pay for thread creation each time.
class BlockingPool {
public:
    static constexpr std::size_t kMaxThreads = 512;
    static constexpr auto kKeepAlive = std::chrono::seconds(10);

    void push(std::function<void()> job) {
        std::function<void()> dropped;
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(job));
            if (queue_.size() <= idle_) {
                cv_.notify_one();
                return;
            }
            if (threads_ < kMaxThreads) {
                try {
                    std::thread([this] { loop(); }).detach();
                    ++threads_;
                } catch (const std::system_error&) {
                    // No thread to be had. With none running the job would wait for ever: drop it,
                    // and its owner learns that it ended without a result.
                    if (threads_ == 0) {
                        dropped = std::move(queue_.back());
                        queue_.pop_back();
                    }
                }
            }
        }
        // `dropped` is destroyed here, outside the lock.
    }

private:
    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            ++idle_;
            bool got = cv_.wait_for(lk, kKeepAlive, [this] { return !queue_.empty(); });
            --idle_;
            if (!got) {
                --threads_;
                return;
            }
            std::function<void()> job = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            run_guarded(job);
            job = nullptr;  // release what the job holds before waiting again
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

Workers& workers() {
    static Workers* w = new Workers(std::max(2u, std::thread::hardware_concurrency()));
    return *w;
}

BlockingPool& blocking_pool() {
    static BlockingPool* p = new BlockingPool();
    return *p;
}

}  // namespace

void spawn(std::function<void()> task) {
    workers().push(std::move(task));
}

void spawn_blocking(std::function<void()> job) {
    blocking_pool().push(std::move(job));
}

}  // namespace vellor::runtime
