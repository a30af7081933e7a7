// The CPU cost of the job loop's scan of a work directory holding many job tickets.
//
// The real server takes at most one scan step every JobLoop::kScanIntervalMs (2000 ms), so
// the wall time of a pass over 10,000 tickets is bounded below by the pacing:
// 10,001 steps x 2 s = 20,002 s (about 5.6 h). These benchmarks drive the loop with a
// ManualClock instead and so measure only the CPU work a pass (or a step) costs; the
// "paced_cpu_ppm" counter relates that work to the paced wall time.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/open_counter.h"
#include "corvide/converter_table.h"
#include "corvide/job_loop.h"
#include "corvide/server_settings.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/shell.h"

namespace {

constexpr int kTickets = 10000;
constexpr int kPassSteps = kTickets + 1;  // one step per ticket, one that ends the pass
constexpr double kPacedPassSeconds = kPassSteps * (JobLoop::kScanIntervalMs / 1000.0);

const platform::DateTime kNow = platform::encodeDateTime({2026, 12, 11, 12, 0, 0, 0});

// Records what the loop asks of its window and never reports busy, so that every step
// does the work of a step instead of waiting for a converter.
struct RecordingHost final : JobLoopHost {
  bool IsBusy() const override { return false; }
  void SetBusy(bool busy) override { busyCalls += busy ? 1 : 0; }
  void showJobStatus(const std::string&, const std::string& text) override { showStatus(text); }
  void showStatus(const std::string& text) override {
    lastStatus = text;
    ++statuses;
  }
  void setCaption(const std::string& text) override {
    caption = text;
    ++captions;
  }
  void postFaxJob() override { ++faxJobsPosted; }
  void logLine(const std::string&) override {}

  long busyCalls = 0;
  long statuses = 0;
  long captions = 0;
  long faxJobsPosted = 0;
  std::string caption;
  std::string lastStatus;
};

// Starts nothing: only the loop's own work is measured.
struct RecordingShell final : platform::Shell, ConverterRunner {
  platform::Status startProgram(const std::string& program, const std::string& argument) override {
    lastProgram = program;
    lastArgument = argument;
    ++started;
    return platform::Status::success();
  }
  platform::Status start(const std::string& program, const std::string& document, Line,
                         Ended) override {
    return startProgram(program, document);
  }
  void stop() override {}
  int process() const override { return 0; }
  platform::Status openDocument(const std::string&) override { return platform::Status::success(); }
  long started = 0;
  std::string lastProgram;
  std::string lastArgument;
};

enum class JobState {
  ConvertedFax,        // ticket, document and fax file: waits for the fax sender
  Transmitting,        // the fax sender has it (InFax=1)
  NewWithoutDocument,  // nothing to convert: goes to the mail program
  NewWithDocument,     // document waiting for its converter
  Finished,            // sent: archived with its files
};

const char* stateName(JobState state) {
  switch (state) {
    case JobState::ConvertedFax:
      return "converted_fax";
    case JobState::Transmitting:
      return "transmitting";
    case JobState::NewWithoutDocument:
      return "new_without_document";
    case JobState::NewWithDocument:
      return "new_with_document";
    case JobState::Finished:
      return "finished";
  }
  return "?";
}

// Mostly converted faxes waiting to go out, as a backed-up queue would hold.
JobState stateOf(int index) {
  switch (index % 20) {
    case 0:
      return JobState::Transmitting;
    case 1:
      return JobState::NewWithoutDocument;
    case 2:
      return JobState::NewWithDocument;
    default:
      return JobState::ConvertedFax;
  }
}

std::string jobName(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "job%05d", index);
  return name;
}

void writeFile(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
  if (executable) {
    ::chmod(path.c_str(), 0755);
  }
}

std::string ticketText(const std::string& name, JobState state, int index) {
  std::string text = "[information]\r\n";
  text += "FaxTitle=Order confirmation " + std::to_string(index) + "\r\n";
  text += "Sender=Accounts receivable\r\n";
  text += "Receiver=Purchasing department\r\n";
  text += "FaxNumber=+49 30 " + std::to_string(5550000 + index) + "\r\n";
  text += "PageHeader=Vantrel order desk\r\n";
  text += "CoverText=Please find our order confirmation attached.\r\n";
  text += "FaxFile=" + name + ".txt\r\n";
  text += "MailOriginal=0\r\n";
  text += "[Status]\r\n";
  switch (state) {
    case JobState::ConvertedFax:
      text += "FailTimes=0\r\nFaxProgress=0\r\nInfax=0\r\n";
      break;
    case JobState::Transmitting:
      text += "FailTimes=0\r\nFaxProgress=40\r\nInfax=1\r\nFaxTime=" +
              platform::formatDateTime(kNow - 1.0 / platform::kMinutesPerDay) + "\r\n";
      break;
    case JobState::NewWithoutDocument:
    case JobState::NewWithDocument:
      break;
    case JobState::Finished:
      text +=
          "FailTimes=0\r\nFaxProgress=100\r\nInfax=0\r\nFaxTime=" + platform::formatDateTime(kNow) +
          "\r\n";
      break;
  }
  return text;
}

// Writes one job's files: ticket, and the document and fax file its state implies.
void writeJob(const std::string& work, const std::string& name, JobState state, int index) {
  writeFile(work + name + ".ini", ticketText(name, state, index));
  if (state != JobState::NewWithoutDocument) {
    writeFile(work + name + ".txt", "Order " + std::to_string(index) + "\n");
  }
  if (state == JobState::ConvertedFax || state == JobState::Transmitting ||
      state == JobState::Finished) {
    writeFile(work + name + ".apf", std::string(2048, 'F'));
  }
}

// A temporary work directory with its tickets and the settings pointing at it; removed
// again at exit.
class Workload {
 public:
  explicit Workload(int tickets) : tickets_(tickets) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/scan_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    root_ = pattern + "/";
    settings.workPath = root_ + "work/";
    settings.backupPath = root_ + "backup/";
    settings.mailAp = root_ + "mailer";
    settings.retryInterval = 0;
    settings.suspended = false;
    std::filesystem::create_directories(settings.workPath);
    std::filesystem::create_directories(settings.backupPath);
    // Never run: the shell is a fake. They only have to pass the executable checks.
    writeFile(settings.mailAp, "#!/bin/sh\n", true);
    writeFile(root_ + "faxprint", "#!/bin/sh\n", true);
    converters.AddFileType("txt", root_ + "faxprint");
    for (int i = 0; i < tickets; ++i) {
      writeJob(settings.workPath, jobName(i), stateOf(i), i);
    }
  }
  ~Workload() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  int tickets() const { return tickets_; }
  std::string ticketPath(int index) const { return settings.workPath + jobName(index) + ".ini"; }
  int firstIndexOf(JobState state) const {
    for (int i = 0; i < tickets_; ++i) {
      if (stateOf(i) == state) {
        return i;
      }
    }
    return -1;
  }

  ServerSettings settings;
  ConverterTable converters;

 private:
  int tickets_;
  std::string root_;
};

// Built on first use, so listing the benchmarks creates nothing.
std::map<int, std::unique_ptr<Workload>>& workloads() {
  static std::map<int, std::unique_ptr<Workload>> all;
  return all;
}

const Workload& workload(int tickets) {
  auto& slot = workloads()[tickets];
  if (!slot) {
    slot = std::make_unique<Workload>(tickets);
  }
  return *slot;
}

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A scan step decides on one reading of its ticket and writes it at most once.
constexpr long kMaxTicketOpensPerStep = 2;

void reportTicketOpens(benchmark::State& state, long opens) {
  const double perStep = static_cast<double>(opens) / static_cast<double>(state.iterations());
  state.counters["ticket_opens/step"] = perStep;
  if (perStep > kMaxTicketOpensPerStep) {
    state.SkipWithError("a scan step opened its ticket more than twice");
  }
}

// One complete pass over the 10,000 tickets: 10,001 scan steps, the clock advanced by the
// scan interval before each, the queued fax taken off after each as the window's handler
// would, so that every converted job queues its fax again.
void BM_ScanPass(benchmark::State& state) {
  const Workload& work = workload(kTickets);
  RecordingHost host;
  RecordingShell shell;
  platform::ManualClock clock;
  clock.setTickCount(100000);
  clock.setNow(kNow);
  JobLoop loop(work.settings, work.converters, host, shell, shell, clock);

  const double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    for (int step = 0; step < kPassSteps; ++step) {
      clock.advanceTicks(JobLoop::kScanIntervalMs);
      loop.scanStep();
      loop.clearPendingFaxJob();
    }
  }
  const double cpuPerPass =
      (processCpuSeconds() - cpuStart) / static_cast<double>(state.iterations());

  const long passes = static_cast<long>(state.iterations());
  if (host.captions != passes * kTickets) {
    state.SkipWithError("a pass did not visit every ticket exactly once");
    return;
  }
  state.counters["steps/pass"] = kPassSteps;
  // Inverted rates: CPU seconds per step and per ticket.
  state.counters["cpu/step"] = benchmark::Counter(
      kPassSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["tickets/s"] =
      benchmark::Counter(kTickets, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["faxes/pass"] = static_cast<double>(host.faxJobsPosted) / passes;
  state.counters["starts/pass"] = static_cast<double>(shell.started) / passes;
  state.counters["paced_pass_s"] = kPacedPassSeconds;
  // Share of one core the paced server spends on such a pass, in parts per million.
  state.counters["paced_cpu_ppm"] = 1e6 * cpuPerPass / kPacedPassSeconds;
  state.SetLabel("CPU work only; real wall time >= 10001 x 2 s = 20002 s");
}
BENCHMARK(BM_ScanPass)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// ProcessJob of one ticket of the given state, in the 10,000-ticket directory.
void BM_ProcessJob(benchmark::State& state) {
  const auto jobState = static_cast<JobState>(state.range(0));
  const Workload& work = workload(kTickets);
  const std::string path = work.ticketPath(work.firstIndexOf(jobState));
  RecordingHost host;
  RecordingShell shell;
  platform::ManualClock clock;
  clock.setNow(kNow);
  JobLoop loop(work.settings, work.converters, host, shell, shell, clock);
  open_counter::watch(path);
  for (auto _ : state) {
    loop.ProcessJob(path);
    loop.clearPendingFaxJob();
  }
  reportTicketOpens(state, open_counter::count());
  state.SetLabel(stateName(jobState));
}
BENCHMARK(BM_ProcessJob)
    ->ArgName("state")
    ->Arg(static_cast<int>(JobState::ConvertedFax))
    ->Arg(static_cast<int>(JobState::Transmitting))
    ->Arg(static_cast<int>(JobState::NewWithoutDocument))
    ->Arg(static_cast<int>(JobState::NewWithDocument))
    ->Unit(benchmark::kMicrosecond);

// ProcessJob of a finished job, which archives it. Before its document is moved, every
// other ticket in the directory is read to make sure none still needs it, so the cost grows
// with the number of tickets; the files are put back untimed between iterations.
void BM_ProcessJobFinished(benchmark::State& state) {
  const Workload& work = workload(static_cast<int>(state.range(0)));
  const std::string name = "finished";
  const std::string& backup = work.settings.backupPath;
  RecordingHost host;
  RecordingShell shell;
  platform::ManualClock clock;
  clock.setNow(kNow);
  JobLoop loop(work.settings, work.converters, host, shell, shell, clock);
  long ticketOpens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    writeJob(work.settings.workPath, name, JobState::Finished, 0);
    open_counter::watch(work.settings.workPath + name + ".ini");
    state.ResumeTiming();
    loop.ProcessJob(work.settings.workPath + name + ".ini");
    state.PauseTiming();
    ticketOpens += open_counter::count();
    const bool archived = std::filesystem::exists(backup + name + ".ini") &&
                          std::filesystem::exists(backup + name + ".txt");
    for (const char* ext : {".ini", ".txt", ".apf"}) {
      std::filesystem::remove(backup + name + ext);
      std::filesystem::remove(work.settings.workPath + name + ext);
    }
    if (!archived) {
      state.SkipWithError("the finished job was not archived");
      break;
    }
    state.ResumeTiming();
  }
  reportTicketOpens(state, ticketOpens);
  state.SetLabel("archive, " + std::to_string(work.tickets()) + " other tickets");
}
BENCHMARK(BM_ProcessJobFinished)
    ->ArgName("tickets")
    ->Arg(100)
    ->Arg(kTickets)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::AddCustomContext(
      "pacing",
      "the server takes one scan step per 2000 ms: a 10,000-ticket pass lasts at "
      "least 10,001 x 2 s = 20,002 s of wall time; the figures below are its CPU work");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  workloads().clear();
  return 0;
}
