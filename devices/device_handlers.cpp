#include "device_handlers.h"

#include "message_kind.h"
#include "scan_job_handler.h"
#include "subscriber.h"

void RegisterDeviceHandlers() { RegisterSubscriberClass<TScanJobHandler>(TMessageKind::mkScanJob); }
