// A client of the bridge for the end-to-end tests: each line of standard
// input is a request; each answer is printed as "reply <json>".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "keepawake/client/guard_client.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    char* reply = quorGuardClientCall(line.c_str());
    std::printf("reply %s\n", reply ? reply : "null");
    std::fflush(stdout);
    std::free(reply);
  }
  // Without static destructors under the bridge's threads.
  std::fflush(stdout);
  std::_Exit(0);
}
