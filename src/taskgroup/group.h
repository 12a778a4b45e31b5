// An extraction group: one extraction site (an asteroid or a gas giant), the ship that
// extracts there and, optionally, a hauler that carries its output to market.
//
// The registry owns the groups; what it hands out are copies taken under its lock,
// so a caller may read one from any thread, and a change is made only through the
// registry's operations.
#pragma once

#include <string>

#include "core/clock.h"

namespace taskgroup {

using GroupType = std::string;
inline const GroupType kGroupMining = "MINING";

struct ExtractionGroup {
  std::string ID;  // a random version-4 UUID, 36 characters
  GroupType Type;
  std::string LocationSymbol;   // the waypoint worked; unique among groups
  std::string ExtractorShipID;  // ship symbol of the extractor
  std::string HaulerShipID;     // ship symbol of the hauler; empty: none
  bool ExtractorCargoFull = false;
  bool HaulerReady = false;
  std::string ActiveSurvey;  // survey signature the extractor should use; empty: none
  core::TimePoint SurveyExpiresAt{};
  std::string SellWaypoint;  // where the output is sold; empty until chosen

  friend bool operator==(const ExtractionGroup&, const ExtractionGroup&) = default;
};

}  // namespace taskgroup
