#pragma once
// The program body of vlmr4: single-instance rule, GUI set-up, start-up, event loop. Returns
// the exit code; Quit ends the process itself with 200.
inline constexpr const char* kAnotherInstance = "Another instance of Velmora is already running.";

int AgentMain(int argc, char** argv);
