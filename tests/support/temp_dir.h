#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// A fresh directory under the temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory with a trailing '/'.
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + std::string(name); }

 private:
  std::string path_;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, std::string_view text);

}  // namespace testsupport
