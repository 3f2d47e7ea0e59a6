#pragma once
// Registers the handlers of the two binary print-job kinds with the dispatcher (program start).
void RegisterPrintJobHandlers();
