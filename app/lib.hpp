// The application: builds the window shell with its plug-ins, runs the
// start-up sequence and the event loop. run() returns only at exit.
#pragma once

namespace zarn::app {

int run(int argc, char** argv);

}  // namespace zarn::app
