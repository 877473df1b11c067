/*
 * Names the calling thread, keeping at most 15 bytes so that pthread_setname_np accepts it.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace platform {

void name_this_thread(std::string_view name) noexcept {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace platform
