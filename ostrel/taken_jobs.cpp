/*
 * Records the paths of jobs whose gate is open, keeping only the newest kKept.
 */
#include "ostrel/taken_jobs.h"

MailGate TakenJobs::take(const std::string& path) {
  const MailGate gate = mailGate(path, clock_.now());
  if (gate != MailGate::Open) {
    return gate;
  }
  jobs_.push_back(path);
  if (jobs_.size() > kKept) {
    jobs_.pop_front();
  }
  return gate;
}
