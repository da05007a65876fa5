#include <cstdio>

int main() {
  std::fputs("tovix: the daemon is not built yet\n", stderr);
  return 1;
}
