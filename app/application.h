#pragma once
// The application from its command line to its exit code: loggers, the
// configuration, the main window and its frame loop, and the teardown. main
// is this alone; tests that drive the real window run it too, so they exit
// the way the application does.

#include <functional>

class Server;

// `drive`, when given, runs the frames in place of the frame loop and
// returns once it has asked the window to close.
int run_application(int argc, char** argv, const std::function<void(Server&)>& drive = {});
