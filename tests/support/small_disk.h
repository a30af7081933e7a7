#pragma once

// A folder on a tmpfs of its own, small enough to be filled by a test: the full disk a
// program meets in the field, made on purpose. Mounting needs root (as the tests have in CI);
// mounted() says whether it worked, so the test can skip.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class SmallDisk {
 public:
  SmallDisk(const std::string& folder, std::size_t bytes) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) {
      problem_ = std::string("cannot mount a tmpfs on ") + folder_ + ": " + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) {
      ::umount2(folder_.c_str(), MNT_DETACH);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& problem() const { return problem_; }

  // Writes the file until the disk takes no more; true when the disk is full.
  static bool fill(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      return false;
    }
    const std::vector<char> block(4096, 'x');
    bool full = false;
    for (;;) {
      if (::write(fd, block.data(), block.size()) < 0) {
        full = errno == ENOSPC;
        break;
      }
    }
    ::close(fd);
    return full;
  }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string problem_;
};

}  // namespace testsupport
