#include "database/database.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace database {

struct Database::Shared {
  Shared(Connection c, runtime::BlockingPool& p) : connection(std::move(c)), pool(&p) {}
  std::timed_mutex mutex;
  bool broken = false;  // guarded by mutex; once set, stays set
  Connection connection;
  runtime::BlockingPool* pool;
};

namespace {

// Every store of the process, for close_open_stores.
std::mutex open_stores_mutex;
std::vector<std::weak_ptr<Database::Shared>> open_stores;

void remember(const std::shared_ptr<Database::Shared>& shared) {
  std::lock_guard lock(open_stores_mutex);
  std::erase_if(open_stores, [](const auto& store) { return store.expired(); });
  open_stores.push_back(shared);
}

}  // namespace

Database::Database(Connection connection, runtime::BlockingPool& pool)
    : shared_(std::make_shared<Shared>(std::move(connection), pool)) {
  remember(shared_);
}

std::size_t close_open_stores(std::chrono::milliseconds wait) {
  std::vector<std::shared_ptr<Database::Shared>> stores;
  {
    std::lock_guard lock(open_stores_mutex);
    for (const auto& store : open_stores)
      if (auto shared = store.lock()) stores.push_back(std::move(shared));
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  std::size_t left_open = 0;
  for (const auto& shared : stores) {
    std::unique_lock lock(shared->mutex, until);
    if (!lock.owns_lock()) {
      ++left_open;
      continue;
    }
    // Closed as its last handle would close it; later calls find it broken.
    shared->connection.close();
    shared->broken = true;
  }
  return left_open;
}

bool Database::is_broken() const noexcept {
  std::lock_guard lock(shared_->mutex);
  return shared_->broken;
}

bool Database::run_locked_here(Job job) const {
  std::unique_lock lock(shared_->mutex);
  if (shared_->broken) {
    job = nullptr;  // release the moved-in arguments without running
    return false;
  }
  try {
    job(shared_->connection);
  } catch (...) {
    shared_->broken = true;
    logging::warn("gromwellcap_sorn::database", "A store operation ended abnormally; the store is closed for this run",
                  {{"error", runtime::describe(runtime::JoinError{runtime::JoinError::Kind::Exception,
                                                                  std::current_exception()})}});
    return false;
  }
  return true;
}

runtime::Task<bool> Database::run_locked(Job job) const {
  // The job holds a reference to the shared state, so the connection lives
  // until the job has run even if every handle is dropped meanwhile. A job the
  // pool never runs is destroyed with its arguments and reports false.
  auto work = [self = *this, job = std::move(job)]() mutable { return self.run_locked_here(std::move(job)); };
  auto joined = co_await runtime::spawn_blocking(*shared_->pool, std::move(work));
  if (!joined)
    logging::info("gromwellcap_sorn::database", "A store operation did not run",
                  {{"error", runtime::describe(joined.error())}});
  co_return joined.has_value() && *joined;
}

}  // namespace database
