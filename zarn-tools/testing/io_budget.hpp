// What a piece of code costs in reads, writes and memory, as the kernel
// counts them for this process, and files of any size that cost nothing on
// disk: a test bounds what a reader takes from a huge file without a clock.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarn::fixtures {

// A file of `size_bytes` zero bytes (a hole, so nothing is stored), with
// `head` written at its start.
inline void sparse_file(const std::filesystem::path& path, std::uint64_t size_bytes,
                        std::string_view head = {}) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  const bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                  ::ftruncate(fd, static_cast<off_t>(size_bytes)) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot size " + path.string());
}

struct IoSpent {
  std::uint64_t read_bytes = 0;       // passed through read-like calls, cached or not
  std::uint64_t written_bytes = 0;    // passed through write-like calls
  std::uint64_t peak_rise_bytes = 0;  // resident memory at its highest, above the start
};

namespace io_budget_detail {

inline std::uint64_t field(const char* file, std::string_view name, std::uint64_t unit) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stoull(line.substr(name.size() + 1)) * unit;
  }
  throw std::runtime_error(std::string("no ") + std::string(name) + " in " + file);
}

}  // namespace io_budget_detail

// Runs `work` and says what it cost this process. The peak is reset first
// (the kernel's high-water mark of resident memory), so it is the peak of
// `work` alone; nothing else may run in the process meanwhile.
template <class Work>
IoSpent io_spent_by(Work&& work) {
  using io_budget_detail::field;
  {
    const int reset = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    const bool done = reset >= 0 && ::write(reset, "5", 1) == 1;
    if (reset >= 0) ::close(reset);
    if (!done) throw std::runtime_error("cannot reset the peak of resident memory");
  }
  const std::uint64_t rss = field("/proc/self/status", "VmRSS", 1024);
  const std::uint64_t read = field("/proc/self/io", "rchar", 1);
  const std::uint64_t written = field("/proc/self/io", "wchar", 1);
  work();
  IoSpent spent;
  spent.read_bytes = field("/proc/self/io", "rchar", 1) - read;
  spent.written_bytes = field("/proc/self/io", "wchar", 1) - written;
  const std::uint64_t peak = field("/proc/self/status", "VmHWM", 1024);
  spent.peak_rise_bytes = peak > rss ? peak - rss : 0;
  return spent;
}

}  // namespace zarn::fixtures
