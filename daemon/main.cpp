// vlmr_daemon: the watchdog that keeps the agent running.
#include "daemon/daemon_application.h"

int main(int argc, char** argv) { return DaemonMain(argc, argv); }
