// Runs a program to its end and collects its standard output, standard error and exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bridge::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// `env` entries are added to (or replace in) the current environment.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& stdin_text = "");

}  // namespace bridge::testing
