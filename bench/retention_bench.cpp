// The daily archive pass of a busy gateway: a backup folder holding 90 days of 1,000 jobs a
// day (ticket, document, fax file each), of which one day's jobs have just expired. The
// pass runs on the server's one thread, so its wall time is how long the window waits once a
// day.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "corvide/archive_retention.h"

namespace {

constexpr int kJobsPerDay = 1000;
constexpr std::uint32_t kKeepDays = 90;
constexpr std::time_t kDay = 24 * 60 * 60;

void writeFile(const std::string& path, const std::string& bytes, std::time_t age) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  const timespec then{std::time(nullptr) - age, 0};
  const timespec times[2] = {then, then};
  ::futimens(fd, times);
  ::close(fd);
}

void writeJob(const std::string& folder, const std::string& name, std::time_t age) {
  writeFile(folder + name + ".pdf", std::string(2048, 'd'), age);
  writeFile(folder + name + ".apf", std::string(4096, 'f'), age);
  writeFile(folder + name + ".ini",
            "[information]\r\nFaxTitle=Report\r\nFaxNumber=0123456789\r\nFaxFile=" + name +
                ".pdf\r\n[Status]\r\nInFax=0\r\nFaxProgress=100\r\nFailTimes=0\r\n"
                "FaxTime=2026-12-11 12:00:00\r\nOutcome=sent\r\n",
            age);
}

class Archive {
 public:
  Archive() {
    char pattern[] = "/tmp/retention-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::abort();
    }
    folder_ = std::string(pattern) + "/";
    for (std::uint32_t day = 0; day < kKeepDays; ++day) {
      for (int job = 0; job < kJobsPerDay; ++job) {
        writeJob(folder_, "day" + std::to_string(day) + "-" + std::to_string(job),
                 static_cast<std::time_t>(day) * kDay + 3600);
      }
    }
  }
  ~Archive() { std::filesystem::remove_all(folder_); }

  // One day's jobs beyond the limit, as the day before the pass left them.
  void expireOneDay() const {
    for (int job = 0; job < kJobsPerDay; ++job) {
      writeJob(folder_, "expired-" + std::to_string(job), (kKeepDays + 1) * kDay);
    }
  }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

const Archive& archive() {
  static const Archive instance;
  return instance;
}

void BM_DailyPassOneDayExpired(benchmark::State& state) {
  const Archive& backup = archive();
  for (auto _ : state) {
    state.PauseTiming();
    backup.expireOneDay();
    state.ResumeTiming();
    const RetentionOutcome outcome = removeExpiredJobs(
        {backup.folder(), "/nonexistent-work/", "", kKeepDays}, std::time(nullptr));
    if (outcome.removedJobs != static_cast<std::size_t>(kJobsPerDay)) {
      state.SkipWithError("not one day's jobs removed");
    }
  }
  state.counters["tickets"] = (kKeepDays + 1) * kJobsPerDay;
}
BENCHMARK(BM_DailyPassOneDayExpired)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DailyPassNothingExpired(benchmark::State& state) {
  const Archive& backup = archive();
  for (auto _ : state) {
    const RetentionOutcome outcome = removeExpiredJobs(
        {backup.folder(), "/nonexistent-work/", "", kKeepDays}, std::time(nullptr));
    benchmark::DoNotOptimize(outcome.removedJobs);
  }
  state.counters["tickets"] = kKeepDays * kJobsPerDay;
}
BENCHMARK(BM_DailyPassNothingExpired)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
