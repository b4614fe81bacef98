// A signed program for tests: waits until its standard input closes.
#include <unistd.h>

int main() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
