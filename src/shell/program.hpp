// The program: one copy per session, the windows, the controller, the tray
// and the orderly exit.
#pragma once

#include "shell/web_shell.hpp"

namespace shell {

// The program's name as the desktop, its window class and screen readers
// show it.
inline constexpr const char* PROGRAM_NAME = "Wickerfrond";

// Runs the program; returns (or exits with) the process's exit code: 0 after
// an orderly stop or as a second copy, 1 when it cannot start, 101 when setup
// fails.
int program_main(int argc, char** argv, PageSource pages);

}  // namespace shell
