#pragma once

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
