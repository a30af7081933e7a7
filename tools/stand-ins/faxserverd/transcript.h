#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

// The server's log of every dialogue, one line per protocol line: "<connection> C: text"
// for what the client said, "S:" for the server, "--" for notes. Lines are flushed as
// they are written, so a test can follow them.
class Transcript {
 public:
  // Empty path: standard error.
  explicit Transcript(const std::string& path);
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  bool ok() const { return file_ != nullptr; }
  void write(int connection, std::string_view tag, std::string_view text);

 private:
  std::mutex mutex_;
  std::FILE* file_;
  bool own_;
};

// Control bytes and bytes outside ASCII as \xNN; long texts cut, their length noted.
std::string printable(std::string_view text);
