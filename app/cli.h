// The program entry and the command line of the hemlat executable.
#pragma once

namespace hemlat::app {

// Starts the runtime, runs the command line and returns the process exit code (0 after success
// or help, 1 after an error, whose report goes to standard error).
int main_entry(int argc, char** argv);

}  // namespace hemlat::app
