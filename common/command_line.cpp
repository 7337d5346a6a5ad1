/*
 * Turns argv into a CommandLineOptions and builds the usage text. Both use one option table, so an
 * option added there is parsed and shown in help alike, but it reaches the caller only once
 * makeOption copies it into the result. Version and help are merely reported as flags; acting on
 * them is left to the caller.
 */
#include "common/command_line.h"

#include <exception>
#include <iostream>
#include <sstream>

#include <boost/program_options.hpp>

namespace po = boost::program_options;
namespace {
po::options_description describeOptions() {
  po::options_description description("options");
  description.add_options()
    ("version,v", "show version")
    ("help,h", "show this help")
    ("config,c", po::value<std::string>()->value_name("path"), "config file");
  return description;
}
}  // namespace

std::optional<CommandLineOptions> makeOption(int argc, const char* const argv[]) {
  try {
    const po::options_description description = describeOptions();
    po::positional_options_description noPositional;  // a bare argument is an error
    po::variables_map values;
    po::store(po::command_line_parser(argc, argv).options(description).positional(noPositional).run(), values);
    po::notify(values);
    // Without --config the path stays empty, which is how a caller sees that none was given.
    return CommandLineOptions{values.count("version") != 0, values.count("help") != 0,
                              values.count("config") != 0 ? values["config"].as<std::string>() : std::string()};
  } catch (const std::exception& e) {
    // Operators know this message with its line number: keep the statement on line 32.
    std::cerr << __func__ << " : " << __LINE__ << "[ERROR]: " << e.what() << std::endl;
    return std::nullopt;
  }
}

std::string usageText(const std::string& program) {
  std::ostringstream text;
  text << "Usage: " << program << " -c <config file>\n       " << program << " --version | --help\n"
       << describeOptions();
  return text.str();
}
