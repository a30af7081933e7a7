#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mail2faxtest {

// How the message reaches the program's standard input.
enum class Feed {
  Pipe,     // through a pipe, as the mail server hands it over
  File,     // a regular file, whose size the program can see
  Endless,  // a pipe that never ends: the message, then filler for as long as it is read
};

struct Delivery {
  int status = -1;
  std::string out;
  std::string err;
  std::uint64_t bytesFed = 0;  // what the program took from a pipe
};

struct Options {
  std::map<std::string, std::string> environment;
  Feed feed = Feed::Pipe;
  bool asNobody = false;  // started as user and group 65534 (the caller must be root)
};

// Runs the built mail2fax with the arguments and the message on standard input, to its end
// (at most a minute), with the environment added to the test's own.
Delivery runMail2fax(const std::vector<std::string>& arguments, const std::string& message,
                     const Options& options = {});

}  // namespace mail2faxtest
