/*
 * Formats one decoded packet's header fields as text and prints them in a single call, for offer()
 * to use.
 */
#include "run/FirstPacket.h"

#include <string>

#include "process/ConsoleLines.h"

void FirstPacket::print(const S22::S22 &packet) {
  printLines(
      "Primo ricevuto\nPACKET:\n\tCRC Flag: " + std::to_string(packet.crcFlag) +
      "\n\tSubType: " + std::to_string(packet.subType) +
      "\n\tTelescopeID: " + std::to_string(packet.telescopeId) +
      "\n\tSSC: " + std::to_string(packet.ssc));
}
