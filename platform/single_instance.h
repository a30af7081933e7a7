#pragma once

#include <chrono>
#include <string>

// Which of the programs started under one name runs as the single instance. Two locks in the
// runtime folder decide it: the instance lock, held for the winner's whole life, and the start
// lock, held by a starting program until it has either lost or made its window reachable. A
// program that loses therefore always finds the winner's window, however close the starts.
// The kernel drops both locks when a process ends, so a crash leaves nothing to clean up.
namespace platform {

class InstanceElection {
 public:
  // Waits at most timeout for the start lock (a winner holds it only while it opens its
  // window), then tries the instance lock. A loser lets go of the start lock at once.
  static InstanceElection hold(const std::string& name, std::chrono::milliseconds timeout);

  InstanceElection(InstanceElection&& other) noexcept;
  InstanceElection& operator=(InstanceElection&& other) noexcept;
  ~InstanceElection();

  bool won() const { return instanceFd_ >= 0; }
  // Why no election could be held (runtime folder, lock files, time-out); empty otherwise.
  const std::string& problem() const { return problem_; }
  // The winner's window is reachable now: later starts may look for it.
  void announced();

 private:
  InstanceElection() = default;
  void close();

  int startFd_ = -1;
  int instanceFd_ = -1;
  std::string problem_;
};

}  // namespace platform
