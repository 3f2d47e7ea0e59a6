/*
 * Registers the subscriber classes that answer scan_job and serial messages, each under its
 * message kind.
 */
#include "devices/device_handlers.h"

#include "dispatch/message_kind.h"
#include "devices/scan_job_handler.h"
#include "devices/serial_handler.h"
#include "dispatch/subscriber.h"

void RegisterDeviceHandlers() {
  RegisterSubscriberClass<TScanJobHandler>(TMessageKind::mkScanJob);
  RegisterSubscriberClass<TSerialHandler>(TMessageKind::mkSerial);
}
