/*
 * Reads the six keys into plain integers and leaves the checks to the callers. ApplyTo copies them
 * onto a port, casting each number to its enum, so each number must already be a valid ordinal.
 */
#include "serial/serial_settings.h"

#include "base/json_fields.h"
#include "serial/serial_port.h"

TSerialSettings TSerialSettings::FromJSON(const TJSON& data) {
  TSerialSettings settings;
  settings.Port = ReadJSONString(data, kSerialKeyPort, "");
  settings.BaudRate = ReadJSONRoundedInt32(data, kSerialKeyBaudRate, 0);
  settings.DataBits = ReadJSONRoundedInt32(data, kSerialKeyDataBits, kSerialMissing);
  settings.FlowControl = ReadJSONRoundedInt32(data, kSerialKeyFlowControl, kSerialMissing);
  settings.Parity = ReadJSONRoundedInt32(data, kSerialKeyParity, kSerialMissing);
  settings.StopBits = ReadJSONRoundedInt32(data, kSerialKeyStopBits, kSerialMissing);
  return settings;
}

void TSerialSettings::ApplyTo(TSerialPort& port) const {
  port.Device = Port;
  // The cast keeps the number unchanged, even one outside the enum's names.
  port.Parity = static_cast<TParity>(Parity);
  port.BaudRate = BaudRate;
  port.DataBits = static_cast<TDataBits>(DataBits);
  port.StopBits = static_cast<TStopBits>(StopBits);
  port.FlowControl = static_cast<TFlowControl>(FlowControl);
}
