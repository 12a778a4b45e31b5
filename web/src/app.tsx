import { useFeed, FeedStatus } from "./feed";
import { FleetStatus } from "./sections/fleet";
import { CreditsTrend } from "./sections/credits";
import { RLInternals } from "./sections/learner";
import { TradeRoutes } from "./sections/routes";
import { SystemMap } from "./sections/map";
import { Ledger } from "./sections/ledger";
import { LogView } from "./sections/logs";
import { useState } from "preact/hooks";

const kBannerText: Record<FeedStatus, string> = {
  connecting: "Connecting to live feed...",
  live: "",
  down: "Live feed disconnected. Retrying...",
};

function Banner({ status }: { status: FeedStatus }) {
  if (status === "live") return null;
  return (
    <div class={`banner banner-${status}`} role="status" data-testid="banner">
      <span class="banner-dot" />
      {kBannerText[status]}
    </div>
  );
}

export function App() {
  const [state, status] = useFeed();
  // The log's ship filter, which a ship's log button in the fleet table sets as well.
  const [logShip, setLogShip] = useState("");
  const showLog = (ship: string) => {
    setLogShip(ship);
    document.getElementById("logs")?.scrollIntoView({ block: "start" });
  };
  return (
    <div class="page">
      <header class="top">
        <h1>
          <img src="/favicon.svg" alt="" width="28" height="28" />
          Halcyra Dashboard
        </h1>
        <span class={`live-dot ${status === "live" ? "on" : ""}`} title={status === "live" ? "live" : "offline"} />
      </header>
      <Banner status={status} />
      <main class="grid">
        <FleetStatus ships={state.ships} onShowLog={showLog} />
        <CreditsTrend points={state.credits} hourly={state.hourly} />
        <RLInternals learner={state.learner} episodes={state.episodes} />
        <TradeRoutes routes={state.routes} />
        <SystemMap waypoints={state.waypoints} routes={state.routes} />
        <Ledger trades={state.trades} totals={state.shipTotals} />
        <LogView
          lines={state.logs}
          received={state.logCount}
          ships={state.ships.map((s) => s.symbol)}
          ship={logShip}
          onShip={setLogShip}
        />
      </main>
    </div>
  );
}
