#include "app/lib.hpp"

int main(int argc, char** argv) { return zarn::app::run(argc, argv); }
