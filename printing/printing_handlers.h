#pragma once
// Registers the request handlers of this folder with the dispatcher's registry. The program
// calls it once at start, before the first connection.
void RegisterPrintingHandlers();
