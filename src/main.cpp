#include <cstdio>

#include "runtime/version.hpp"

int main() {
  std::printf("Wickerfrond %.*s\n", static_cast<int>(runtime::APP_VERSION.size()), runtime::APP_VERSION.data());
  return 0;
}
