/*
 * Hands the command line to run_gui_tests, whose result becomes the exit status.
 */
#include "gui/gui_main.h"

int main(int argc, char** argv) { return nelvo::testing::run_gui_tests(argc, argv); }
