#include <cstdio>

int main() {
  std::puts("Wickerfrond 0.3.2");
  return 0;
}
