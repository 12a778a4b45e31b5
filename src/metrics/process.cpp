#include "metrics/process.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace metrics {
namespace {

core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return core::Fail(core::Errorf("open {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

core::Result<ProcessReading> ReadProcess(const std::string& proc_dir, int64_t page_size,
                                         int64_t ticks_per_second) {
  if (page_size <= 0) page_size = ::sysconf(_SC_PAGESIZE);
  if (ticks_per_second <= 0) ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (page_size <= 0 || ticks_per_second <= 0) {
    return core::Fail("read process figures: no page size or clock tick rate");
  }

  // statm: size resident shared text lib data dt, in pages.
  auto statm = ReadFile(proc_dir + "/statm");
  if (!statm) return core::Fail(statm.error());
  std::istringstream pages(*statm);
  int64_t size = 0, resident = 0;
  if (!(pages >> size >> resident)) return core::Fail(core::Errorf("parse {}/statm", proc_dir));

  // stat: "pid (comm) state ppid ...". The command name may hold spaces and
  // parentheses, so the fields are counted from the last ')'; utime and stime are the
  // 14th and 15th fields, the 12th and 13th after it.
  auto stat = ReadFile(proc_dir + "/stat");
  if (!stat) return core::Fail(stat.error());
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return core::Fail(core::Errorf("parse {}/stat", proc_dir));
  std::istringstream fields(stat->substr(close + 1));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  int64_t utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return core::Fail(core::Errorf("parse {}/stat", proc_dir));

  return ProcessReading{resident * page_size,
                        static_cast<double>(utime + stime) / static_cast<double>(ticks_per_second)};
}

}  // namespace metrics
