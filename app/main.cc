/*
 * Program entry: hands the arguments to main_entry and returns its status.
 */
#include "cli.h"

int main(int argc, char** argv) { return hemlat::app::main_entry(argc, argv); }
