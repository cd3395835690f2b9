// The headless entry shared by both executables: "qorvex --headless" and
// qorvexd, the service's executable, which links no window toolkit and is
// always headless.
#pragma once

// Start-up, the headless run until SIGINT or SIGTERM, and exit; returns the
// exit status of the process.
int HeadlessMain(int argc, char** argv);
