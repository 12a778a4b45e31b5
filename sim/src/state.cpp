/*
 * Gives the state enums their text names and keeps a ship's hold as a short list, scanned from the
 * front, in which AddCargo merges units of the same good into one entry.
 */
#include "src/state.h"

#include <algorithm>

namespace sim {

std::string_view NavStatusName(NavStatus s) {
  switch (s) {
    case NavStatus::kDocked:
      return "DOCKED";
    case NavStatus::kInOrbit:
      return "IN_ORBIT";
    case NavStatus::kInTransit:
      return "IN_TRANSIT";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "DOCKED";
}

std::string_view MoneyKindName(MoneyKind k) {
  switch (k) {
    case MoneyKind::kPurchase:
      return "purchase";
    case MoneyKind::kSale:
      return "sale";
    case MoneyKind::kRefuel:
      return "refuel";
    case MoneyKind::kContractAcceptance:
      return "contract_acceptance";
    case MoneyKind::kContractFulfilment:
      return "contract_fulfilment";
    case MoneyKind::kShipPurchase:
      return "ship_purchase";
  }
  return "purchase";
}

int Ship::CargoUnits() const {
  int n = 0;
  for (const CargoItem& c : Cargo) n += c.Units;
  return n;
}

int Ship::UnitsOf(int good) const {
  for (const CargoItem& c : Cargo) {
    if (c.Good == good) return c.Units;
  }
  return 0;
}

void Ship::AddCargo(int good, int units) {
  for (CargoItem& c : Cargo) {
    if (c.Good == good) {
      c.Units += units;
      return;
    }
  }
  Cargo.push_back(CargoItem{good, units});
}

void Ship::RemoveCargo(int good, int units) {
  for (CargoItem& c : Cargo) {
    if (c.Good == good) c.Units -= units;
  }
  // Dropping used-up entries keeps empty goods out of the list: taking 5 of 5 leaves 0 and the
  // entry goes, taking 3 of 5 leaves 2.
  std::erase_if(Cargo, [](const CargoItem& c) { return c.Units <= 0; });
}

}  // namespace sim
