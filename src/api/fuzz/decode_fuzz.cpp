// Fuzz target: every answer decoder of the game client (api::Decode<T> for each
// operation's answer record). The first byte picks the decoder, 'A' for the first in
// the table below and on in order (wrapping around); the rest is the answer's body.
// Decoders report any body they cannot read as an error value; nothing may escape them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/models.h"

namespace {

using DecodeFn = bool (*)(std::string_view);

template <class T>
bool DecodeAs(std::string_view body) {
  return api::Decode<T>(body).has_value();
}

// One entry per answer shape, in the order of the client's operations.
constexpr DecodeFn kDecoders[] = {
    DecodeAs<api::DataOf<api::Agent>>,                // A GetMyAgent
    DecodeAs<api::PageOf<api::Contract>>,             // B GetContracts
    DecodeAs<api::DataOf<api::AgentContractData>>,    // C AcceptContract, FulfillContract
    DecodeAs<api::DataOf<api::DeliverContractData>>,  // D DeliverContract
    DecodeAs<api::PageOf<api::Ship>>,                 // E GetMyShips
    DecodeAs<api::DataOf<api::PurchaseShipData>>,     // F PurchaseShip
    DecodeAs<api::DataOf<api::Ship>>,                 // G GetMyShip
    DecodeAs<api::DataOf<api::NavData>>,              // H DockShip, OrbitShip
    DecodeAs<api::DataOf<api::ExtractionData>>,       // I ExtractResources(WithSurvey)
    DecodeAs<api::DataOf<api::CargoData>>,            // J Jettison
    DecodeAs<api::DataOf<api::NavFuelData>>,          // K NavigateShip, PatchShipNav
    DecodeAs<api::DataOf<api::TradeData>>,            // L PurchaseCargo, SellCargo
    DecodeAs<api::DataOf<api::RefuelData>>,           // M RefuelShip
    DecodeAs<api::DataOf<api::SiphonData>>,           // N SiphonResources
    DecodeAs<api::DataOf<api::SurveyData>>,           // O CreateSurvey
    DecodeAs<api::DataOf<api::RegisterData>>,         // P Register
    DecodeAs<api::PageOf<api::Waypoint>>,             // Q GetSystemWaypoints
    DecodeAs<api::DataOf<api::Market>>,               // R GetMarket
    DecodeAs<api::DataOf<api::Shipyard>>,             // S GetShipyard
};
constexpr size_t kCount = sizeof(kDecoders) / sizeof(kDecoders[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t which = static_cast<uint8_t>(data[0] - 'A') % kCount;
  kDecoders[which](std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
