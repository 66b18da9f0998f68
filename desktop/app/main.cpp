#include "desktop/shell.hpp"

int main(int argc, char** argv) { return desktop::run_shell(argc, argv); }
