#include "common/command_line.h"

#include <exception>
#include <iostream>

#include <boost/program_options.hpp>


namespace po = boost::program_options;

std::optional<CommandLineOptions> makeOption(int argc, const char* const argv[]) {
  try {
    po::options_description description("options");
    description.add_options()
      ("version,v", "show version")
      ("config,c", po::value<std::string>(), "config file");

    po::positional_options_description noPositional;  // a bare argument is an error
    po::variables_map values;
    po::store(po::command_line_parser(argc, argv).options(description).positional(noPositional).run(), values);
    po::notify(values);

    CommandLineOptions options;
    options.showVersion = values.count("version") != 0;
    if (values.count("config") != 0) {
      options.configPath = values["config"].as<std::string>();
    }
    return options;
  } catch (const std::exception& e) {
    // The line number is part of the message operators know; keep this statement on
    // line 32 (the test checks it).
    std::cerr << __func__ << " : " << __LINE__ << "[ERROR]: " << e.what() << std::endl;
    return std::nullopt;
  }
}
