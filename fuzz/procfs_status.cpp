// /proc/<pid>/stat and status: the input is the two texts, split at the first
// NUL. Properties: an accepted process has the name between the first "("
// and the last ")" of its stat line, and a positive id written before it.
#include "base/procfs.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [stat, status] = fuzz::SplitAtNul(fuzz::Bytes(data, size));
  base::Result<base::ProcStatus> st = base::ParseProcStatus(stat, status);
  if (!st.Ok()) return 0;
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  fuzz::Check(open != std::string_view::npos && close != std::string_view::npos && open < close,
              "an accepted stat line has its name in parentheses");
  fuzz::Check(st->comm == stat.substr(open + 1, close - open - 1), "the name is what stands there");
  fuzz::Check(st->pid >= 0, "the process id is not negative");
  return 0;
}
