/*
 * Hands out unused rx-NNNNNN names in the inbox folder. The constructor creates the folder and
 * starts numbering after the highest number found there. reserve then, under the mutex, skips any
 * name whose .tif or .json already exists.
 */
#include "tools/stand-ins/faxserverd/software_fax_inbox.h"

#include <cstdio>
#include <filesystem>

SoftwareFaxInbox::SoftwareFaxInbox(std::string directory) : directory_(std::move(directory)) {
  if (!directory_.empty() && directory_.back() != '/') {
    directory_ += '/';
  }
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
    unsigned number = 0;
    // A file named rx-000007.tif yields 7, which makes next_ 8.
    if (std::sscanf(entry.path().filename().c_str(), "rx-%u.", &number) == 1 && number >= next_) {
      next_ = number + 1;
    }
  }
}

std::string SoftwareFaxInbox::reserve() {
  std::lock_guard lock(mutex_);
  char name[32];
  for (;; ++next_) {
    std::snprintf(name, sizeof name, "rx-%06u", next_);
    if (!std::filesystem::exists(directory_ + name + ".tif") &&
        !std::filesystem::exists(directory_ + name + ".json")) {
      break;
    }
  }
  ++next_;
  return name;
}
