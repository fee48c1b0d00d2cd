// quorvane-dovra: the desktop window.
#include "shell/gtk/window_shell.hpp"

int main(int argc, char** argv) { return dovra::shell::run_window_shell(argc, argv); }
