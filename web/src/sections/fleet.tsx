import { useEffect } from "preact/hooks";
import { Section } from "../section";
import { Icon } from "../icon";
import { fuelText, plural } from "../format";
import { ledgerHash, Ship } from "../model";

// States in which the ship is busy doing something, shown with a live marker.
const kActiveStates = new Set(["ACTING", "NAVIGATING"]);

// Marked once, when the first ship rows are on screen, so the page's start-up can be
// measured from the browser's own timeline.
export const kFirstFleetMark = "halcyra:first-fleet-table";

function ShipRow({ ship, onShowLog }: { ship: Ship; onShowLog: (ship: string) => void }) {
  const role = ship.role.toUpperCase();
  const fuel = fuelText(ship.fuel_current, ship.fuel_capacity);
  const action = ship.status || "IDLE";
  const active = kActiveStates.has(action);
  return (
    <tr data-ship={ship.symbol}>
      <td class="mono strong">
        <a class="ship-link" href={ledgerHash(ship.symbol)} title={`${ship.symbol}'s trades in the Ledger`}>
          {ship.symbol}
        </a>
        <button
          type="button"
          class="log-link"
          title={`${ship.symbol}'s lines in the log`}
          aria-label={`Log of ${ship.symbol}`}
          onClick={() => onShowLog(ship.symbol)}
        >
          <Icon name="log" />
        </button>
      </td>
      <td>
        {role ? <span class={`badge role-${role.toLowerCase()}`}>{role}</span> : <span class="muted">—</span>}
      </td>
      <td class="mono">{ship.waypoint || "—"}</td>
      <td class={`num ${fuel.low ? "low" : ""}`} data-col="fuel">
        {fuel.text}
      </td>
      <td class="num" data-col="cargo">
        {ship.cargo_used}/{ship.cargo_capacity}
      </td>
      <td data-col="action">
        <span class={`state ${active ? "active" : ""}`}>
          <span class="state-dot" />
          {action}
        </span>
      </td>
    </tr>
  );
}

export function FleetStatus({ ships, onShowLog }: { ships: Ship[]; onShowLog: (ship: string) => void }) {
  const hasShips = ships.length > 0;
  useEffect(() => {
    if (hasShips && performance.getEntriesByName(kFirstFleetMark).length === 0) {
      performance.mark(kFirstFleetMark);
    }
  }, [hasShips]);

  return (
    <Section
      id="fleet"
      title="Fleet Status"
      icon="ship"
      class="wide"
      aside={hasShips ? <span class="count">{plural(ships.length, "ship")}</span> : undefined}
    >
      {hasShips ? (
        <div class="table-scroll">
          <table>
            <thead>
              <tr>
                <th>SHIP</th>
                <th>ROLE</th>
                <th>LOCATION</th>
                <th class="num">FUEL</th>
                <th class="num">CARGO</th>
                <th>ACTION</th>
              </tr>
            </thead>
            <tbody>
              {ships.map((s) => (
                <ShipRow key={s.symbol} ship={s} onShowLog={onShowLog} />
              ))}
            </tbody>
          </table>
        </div>
      ) : (
        <div class="empty">
          <p>No ships active.</p>
          <p class="muted">Bot may be starting up or in reset.</p>
        </div>
      )}
    </Section>
  );
}
