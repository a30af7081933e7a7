#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The command lines of the tools: "--name" flags, "--name VALUE" options and operands;
// "--" ends the options.
struct Arguments {
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> options;

  bool has(const std::string& name) const;
  // The last value given for the option; nullopt when it was not given.
  std::optional<std::string> option(const std::string& name) const;
};

// Parses argv[first..argc). An unknown option or a missing value gives false and a
// one-line problem, which names verb when it is not empty.
bool parseArguments(int first, int argc, char** argv, const std::vector<std::string>& flags,
                    const std::vector<std::string>& valued, Arguments& parsed, std::string& problem,
                    const std::string& verb = std::string());

// A verb of a tool's command line ("apftool info FILE"): its flags and valued options, and
// what runs it with the parsed arguments.
struct Verb {
  const char* name;
  std::vector<std::string> flags;
  std::vector<std::string> valued;
  std::function<int(const Arguments&)> run;
};

// Runs the verb that argv[1] names on argv[2..argc); nullopt when none has that name. A bad
// command line gives usageError's answer; its problem names the verb when nameVerb is set.
std::optional<int> runVerb(const std::vector<Verb>& verbs, int argc, char** argv,
                           const std::function<int(const std::string&)>& usageError, bool nameVerb);
