#include <iostream>

#include "cli.h"

int main(int argc, char** argv) { return render::run_cli(argc, argv, std::cout, std::cerr); }
