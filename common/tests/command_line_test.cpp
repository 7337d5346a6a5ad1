/*
 * Checks makeOption against tables of accepted and rejected command lines. parse() puts a program
 * name in front, runs makeOption and returns its result together with what it wrote to standard
 * error, so a test can judge both from one call.
 */
#include "common/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
  std::optional<CommandLineOptions> options;
  std::string stderrText;
};

Parsed parse(std::vector<const char*> args) {
  // The arguments start after the program name, as in main: {"-c", "a.json"} is passed with a
  // count of 3. The vector is a copy, so the table row stays as it is.
  args.insert(args.begin(), "service");
  // GoogleTest allows one stderr capture at a time, so it must end before the next call of parse.
  testing::internal::CaptureStderr();
  Parsed parsed;
  parsed.options = makeOption(static_cast<int>(args.size()), args.data());
  parsed.stderrText = testing::internal::GetCapturedStderr();
  return parsed;
}

struct GoodCase {
  std::vector<const char*> args;
  bool showVersion;
  std::string configPath;
  bool showHelp = false;
};

TEST(CommandLine, AcceptedForms) {
  const std::vector<GoodCase> cases = {
      {{}, false, ""},
      {{"-c", "/etc/a.json"}, false, "/etc/a.json"},
      {{"--config", "/etc/a.json"}, false, "/etc/a.json"},
      {{"--config=/etc/a.json"}, false, "/etc/a.json"},
      {{"-v"}, true, ""},
      {{"--version"}, true, ""},
      {{"-v", "-c", "x y.json"}, true, "x y.json"},
      {{"--help"}, false, "", true},
      {{"-h", "-c", "a.json"}, false, "a.json", true},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    // An assertion, because the lines below dereference the optional.
    ASSERT_TRUE(parsed.options.has_value()) << parsed.stderrText;
    EXPECT_EQ(parsed.options->showVersion, c.showVersion);
    EXPECT_EQ(parsed.options->configPath, c.configPath);
    EXPECT_EQ(parsed.options->showHelp, c.showHelp);
    EXPECT_EQ(parsed.stderrText, "");
  }
}

TEST(CommandLine, RejectedFormsGiveNoResultAndOneErrorLine) {
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"},                    // undeclared option
      {"-c"},                         // missing value
      {"--config"},                   // missing value
      {"-c", "a.json", "-c", "b"},    // option given twice
      {"-v", "--version"},            // switch given twice
      {"-h", "--help"},
      {"a.json"},                     // positional argument
  };
  for (const auto& args : cases) {
    auto parsed = parse(args);
    EXPECT_FALSE(parsed.options.has_value()) << args[0];
    // With position 0, rfind can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(parsed.stderrText.rfind("makeOption : 32[ERROR]: ", 0), 0u) << parsed.stderrText;
    ASSERT_FALSE(parsed.stderrText.empty());
    EXPECT_EQ(parsed.stderrText.back(), '\n');
    // The first line end is also the last character, so there is exactly one line.
    EXPECT_EQ(parsed.stderrText.find('\n'), parsed.stderrText.size() - 1) << parsed.stderrText;
  }
}

}  // namespace
