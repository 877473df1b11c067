#include "database/database.hpp"

#include <mutex>

#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace database {

struct Database::Shared {
  Shared(Connection c, runtime::BlockingPool& p) : connection(std::move(c)), pool(&p) {}
  std::mutex mutex;
  bool broken = false;  // guarded by mutex; once set, stays set
  Connection connection;
  runtime::BlockingPool* pool;
};

Database::Database(Connection connection, runtime::BlockingPool& pool)
    : shared_(std::make_shared<Shared>(std::move(connection), pool)) {}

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
