// The manual page and the shell completions, written from the command
// table. The installed copies are checked into the tree beside guardctl; a
// test fails when they differ from what these produce (guardctl-docs DIR
// writes them anew).
#pragma once

#include <string>

namespace keepawake::guardctl {

std::string ManPage();         // guardctl.1
std::string BashCompletion();  // guardctl.bash, installed as "guardctl"
std::string ZshCompletion();   // _guardctl

}  // namespace keepawake::guardctl
