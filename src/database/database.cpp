#include "database/database.hpp"

#include <mutex>

namespace database {

struct Database::Shared {
  explicit Shared(Connection c) : connection(std::move(c)) {}
  std::mutex mutex;
  bool broken = false;  // guarded by mutex; once set, stays set
  Connection connection;
};

Database::Database(Connection connection) : shared_(std::make_shared<Shared>(std::move(connection))) {}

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
    return false;
  }
  return true;
}

boost::asio::awaitable<bool> Database::run_locked(Job job) const {
  // Until the runtime's blocking pool is wired in, the job runs in place.
  co_return run_locked_here(std::move(job));
}

}  // namespace database
