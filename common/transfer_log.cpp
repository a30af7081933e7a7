/*
 * Builds one JSON line per transmission attempt and appends it to the shared log, then finds a
 * job's lines again by plain text search. transferLogLine fixes the member order and writes the
 * end time as local time with its UTC offset. It writes an unknown page count as null and the
 * duration with one decimal. transferLogLinesOf finds lines by the job member exactly as jobField
 * renders it.
 */
#include "common/transfer_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "common/json_text.h"

namespace {

std::string isoTime(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char text[40];
  // %z adds the numeric offset from UTC, such as +0100, so each time states its own zone.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  return text;
}

std::string jobField(const std::string& job) {
  return "\"job\":" + jsonString(job) + ",";
}

}  // namespace

std::string transferLogLine(const TransferRecord& record) {
  char seconds[32];
  // For example, 12.34 becomes "12.3". It is inserted as raw JSON, so it stays a number rather
  // than a string.
  std::snprintf(seconds, sizeof seconds, "%.1f", record.seconds);
  JsonObject line;
  line.string("time", isoTime(record.time))
      .string("job", record.job)  // followed by a member, as jobField expects
      .string("kind", record.kind)
      .string("direction", record.direction)
      .string("destination", record.destination);
  if (record.pages >= 0) {
    line.number("pages", record.pages);
  } else {
    line.null("pages");
  }
  line.json("seconds", seconds).string("result", record.result).string("reason", record.reason);
  return line.text() + "\n";
}

platform::Status appendTransferRecord(const std::string& logPath, const TransferRecord& record) {
  if (logPath.empty()) {
    return platform::Status::success();
  }
  const std::string line = transferLogLine(record);
  // Never through a link, and never blocked by a pipe that nobody reads.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // O_EXCL tells whether this call created the file, and only then is its mode set. An existing
  // log keeps whatever mode it has.
  int fd = ::open(logPath.c_str(), kFlags | O_CREAT | O_EXCL, 0660);
  if (fd >= 0) {
    // The server, the post-man and the clerks' faxjob (one group) all append to it, whoever
    // made it: the group may write whatever the creator's umask says.
    ::fchmod(fd, 0660);
  } else if (errno == EEXIST) {
    fd = ::open(logPath.c_str(), kFlags);
  }
  if (fd < 0) {
    return platform::Status::failure(
        platform::errnoText("cannot open the transfer log " + logPath));
  }
  const ssize_t written = ::write(fd, line.data(), line.size());
  // errno is saved before close, which may change it. A short write sets no errno, so ENOSPC is
  // reported for it.
  const int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    errno = written < 0 ? error : ENOSPC;
    return platform::Status::failure(
        platform::errnoText("cannot write the transfer log " + logPath));
  }
  return platform::Status::success();
}

std::vector<std::string> transferLogLinesOf(const std::string& logPath, const std::string& job) {
  std::vector<std::string> lines;
  // A missing or unreadable log yields no line at all, hence an empty result.
  std::ifstream log(logPath);
  const std::string field = jobField(job);
  for (std::string line; std::getline(log, line);) {
    if (line.find(field) != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}
