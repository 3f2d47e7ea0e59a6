// vlmr4: the agent. The start-up lives in the agent library; this only hands over.
#include <QApplication>

#include "qt_prompts.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  InstallProgramPrompts();
  return 0;
}
