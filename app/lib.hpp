// The application: builds the window shell with its plug-ins, runs the
// start-up sequence and the event loop. run() returns only at exit.
#pragma once

namespace zarn::app {

// argv as main received it. "--automation" lets WebKitWebDriver drive the
// window (end-to-end tests); every other argument goes to the plug-ins.
[[noreturn]] void run(int argc, char** argv);

}  // namespace zarn::app
