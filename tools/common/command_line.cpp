/*
 * Turns a tool's command line into operands and options, and runs a named verb. parseArguments
 * reads argv once and sorts each "--name" into a flag or a valued option using the caller's lists;
 * everything else becomes an operand. runVerb picks the verb by argv[1], parses the rest with that
 * verb's lists and passes the result to its run. Arguments keeps options in command-line order.
 */
#include "tools/common/command_line.h"

#include <algorithm>

bool Arguments::has(const std::string& name) const {
  return std::any_of(options.begin(), options.end(),
                     [&](const auto& option) { return option.first == name; });
}

// Every entry is scanned rather than stopping at the first match, so "--out a --out b" gives "b".
// A flag's value is the empty string.
std::optional<std::string> Arguments::option(const std::string& name) const {
  std::optional<std::string> value;
  for (const auto& [option, given] : options) {
    if (option == name) {
      value = given;
    }
  }
  return value;
}

bool parseArguments(int first, int argc, char** argv, const std::vector<std::string>& flags,
                    const std::vector<std::string>& valued, Arguments& parsed, std::string& problem,
                    const std::string& verb) {
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    const std::string argument = argv[i];
    if (!optionsEnded && argument == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && argument.size() > 2 && argument.rfind("--", 0) == 0) {
      if (std::find(flags.begin(), flags.end(), argument) != flags.end()) {
        parsed.options.emplace_back(argument, "");
      } else if (std::find(valued.begin(), valued.end(), argument) != valued.end()) {
        if (i + 1 >= argc) {
          problem = "option " + argument + " needs a value";
          return false;
        }
        // The next argument is taken whatever it is, so "--out --force" stores "--force" as the
        // value.
        parsed.options.emplace_back(argument, argv[++i]);
      } else {
        problem = "unknown option " + argument + (verb.empty() ? "" : " for " + verb);
        return false;
      }
    } else {
      parsed.operands.push_back(argument);
    }
  }
  return true;
}

std::optional<int> runVerb(const std::vector<Verb>& verbs, int argc, char** argv,
                           const std::function<int(const std::string&)>& usageError,
                           bool nameVerb) {
  if (argc < 2) {
    return std::nullopt;
  }
  const std::string name = argv[1];
  for (const Verb& verb : verbs) {
    if (name != verb.name) {
      continue;
    }
    Arguments arguments;
    std::string problem;
    if (!parseArguments(2, argc, argv, verb.flags, verb.valued, arguments, problem,
                        nameVerb ? name : std::string())) {
      return usageError(problem);
    }
    return verb.run(arguments);
  }
  return std::nullopt;
}
