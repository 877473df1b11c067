// Wickerfrond: the desktop program. It takes no options.
#include "shell/page_assets.hpp"
#include "shell/program.hpp"

int main(int argc, char** argv) { return shell::program_main(argc, argv, shell::find_page_asset); }
