/*
 * Hands the command line unchanged to zarn::app::run, which runs the program.
 */
#include "app/lib.hpp"

int main(int argc, char** argv) { zarn::app::run(argc, argv); }
