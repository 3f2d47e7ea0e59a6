// vlmr4: the agent. The start-up lives in the agent library; this only hands over.
#include "agent/agent_main.h"

int main(int argc, char** argv) { return AgentMain(argc, argv); }
