/*
 * Hands every argument, program name included, to cli::run and returns its status.
 */
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) { return flarepost::cli::run(std::vector<std::string>(argv, argv + argc)); }
