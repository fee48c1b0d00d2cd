// quorvane-dovra: the desktop window.
#include "shell/gtk/window_shell.hpp"

// The program takes no arguments; any given are ignored.
int main() { return dovra::shell::run_window_shell(); }
