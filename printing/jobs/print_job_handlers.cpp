/*
 * Each of the two binary print-job message kinds gets the handler class that serves it.
 */
#include "printing/jobs/print_job_handlers.h"

#include "printing/jobs/print_job_group_handler.h"
#include "printing/jobs/print_job_handler.h"

void RegisterPrintJobHandlers() {
  RegisterSubscriberClass<TPrintJobHandler>(TMessageKind::mkPrintJob);
  RegisterSubscriberClass<TPrintJobGroupHandler>(TMessageKind::mkPrintJobGroup);
}
