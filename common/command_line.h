#pragma once
// The command line shared by the services: "--version"/"-v", "--help"/"-h" and
// "--config"/"-c" <path>.

#include <optional>
#include <string>

struct CommandLineOptions {
  bool showVersion = false;
  bool showHelp = false;
  std::string configPath;
};

// Parses argv. A bad command line (an unknown option, a missing value, an option given
// twice, a positional argument) writes one line to standard error and gives an empty
// result; this function never throws.
std::optional<CommandLineOptions> makeOption(int argc, const char* const argv[]);

// What --help prints and what follows a refused command line: a "Usage:" line naming the
// program, then one line per option.
std::string usageText(const std::string& program);
