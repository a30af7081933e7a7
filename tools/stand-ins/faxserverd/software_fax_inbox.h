#pragma once

#include <mutex>
#include <string>

// The folder of the software fax machine that the loopback line calls: rx-000001.tif with
// rx-000001.json beside it, the record written last. Numbers go on after the files
// already there.
class SoftwareFaxInbox {
 public:
  explicit SoftwareFaxInbox(std::string directory);
  const std::string& directory() const { return directory_; }
  // The next free name, "rx-NNNNNN".
  std::string reserve();

 private:
  std::string directory_;
  std::mutex mutex_;
  unsigned next_ = 1;
};
