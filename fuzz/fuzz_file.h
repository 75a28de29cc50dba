// A file that a fuzz input is written to, for readers that take a location
// ("file:" and a path) rather than text. One anonymous in-memory file per
// process, rewritten for every input; its path is /proc/self/fd/<n>.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz {

class FuzzFile {
 public:
  FuzzFile() : fd_(memfd_create("fuzz-input", 0)) {
    if (fd_ < 0) std::abort();
  }
  ~FuzzFile() { close(fd_); }
  FuzzFile(const FuzzFile&) = delete;
  FuzzFile& operator=(const FuzzFile&) = delete;

  // Makes the file hold exactly `size` bytes of `data`.
  void Write(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }

  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  std::string Location() const { return "file:" + Path(); }

 private:
  const int fd_;
};

}  // namespace fuzz
