/*
 * Hands the command line to desktop_main and returns its exit code.
 */
#include "desktop/desktop_main.hpp"

int main(int argc, char** argv) { return desktop::desktop_main(argc, argv); }
