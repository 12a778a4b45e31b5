import { useEffect, useState } from "preact/hooks";
import { Section } from "../section";
import { fullCredits, plural, signedCredits, tradeTime } from "../format";
import { ledgerShipFromHash, LedgerTrade, ShipTotal } from "../model";

// The ship the address asks the Ledger to show, following the address as it changes.
function useLedgerShip(): [string | null, () => void] {
  const [ship, setShip] = useState(() => ledgerShipFromHash(window.location.hash));
  useEffect(() => {
    const follow = () => {
      const next = ledgerShipFromHash(window.location.hash);
      setShip(next);
      // The address names no element, so the browser does not scroll by itself.
      if (next !== null) document.getElementById("ledger")?.scrollIntoView({ block: "start" });
    };
    follow();
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);
  const clear = () => {
    history.replaceState(null, "", window.location.pathname + window.location.search);
    setShip(null);
  };
  return [ship, clear];
}

function TradeRow({ trade }: { trade: LedgerTrade }) {
  const selling = trade.type === "SELL";
  return (
    <tr data-trade-ship={trade.ship}>
      <td class="mono muted" title={new Date(trade.time).toISOString()}>
        {tradeTime(trade.time)}
      </td>
      <td class="mono strong">{trade.ship}</td>
      <td class="mono">{trade.waypoint || "—"}</td>
      <td>{trade.good}</td>
      <td>
        <span class={`badge ${selling ? "sell" : "buy"}`}>{selling ? "SELL" : "BUY"}</span>
      </td>
      <td class="num">{trade.units}</td>
      <td class="num">{fullCredits(trade.price_per_unit)}</td>
      <td class={`num ${selling ? "pos" : "neg"}`}>{(selling ? "+" : "-") + fullCredits(trade.total)}</td>
    </tr>
  );
}

function TotalsRow({ total, selected }: { total: ShipTotal; selected: boolean }) {
  return (
    <tr data-total-ship={total.ship} class={selected ? "selected" : ""}>
      <td class="mono strong">{total.ship}</td>
      <td class="num">{fullCredits(total.bought)}</td>
      <td class="num">{fullCredits(total.sold)}</td>
      <td class={`num ${total.profit < 0 ? "neg" : "pos"}`}>{signedCredits(total.profit)}</td>
      <td class="num">{total.trades}</td>
    </tr>
  );
}

export function Ledger({ trades, totals }: { trades: LedgerTrade[]; totals: ShipTotal[] }) {
  const [ship, clear] = useLedgerShip();
  const shown = ship === null ? trades : trades.filter((t) => t.ship === ship);
  return (
    <Section
      id="ledger"
      title="Ledger"
      icon="ledger"
      class="wide"
      aside={
        ship !== null ? (
          <span class="filter" data-testid="ledger-filter">
            <span class="mono">{ship}</span>
            <button type="button" class="chip" onClick={clear}>
              All ships
            </button>
          </span>
        ) : trades.length > 0 ? (
          <span class="count">latest {plural(trades.length, "trade")}</span>
        ) : undefined
      }
    >
      {totals.length > 0 && (
        <div class="table-scroll ledger-totals">
          <table class="compact">
            <thead>
              <tr>
                <th>SHIP (24H)</th>
                <th class="num">BOUGHT</th>
                <th class="num">SOLD</th>
                <th class="num">PROFIT</th>
                <th class="num">TRADES</th>
              </tr>
            </thead>
            <tbody>
              {totals.map((t) => (
                <TotalsRow key={t.ship} total={t} selected={t.ship === ship} />
              ))}
            </tbody>
          </table>
        </div>
      )}
      {shown.length === 0 ? (
        <div class="empty">
          <p>{ship === null ? "No trades yet." : `No recent trades for ${ship}.`}</p>
        </div>
      ) : (
        <div class="table-scroll ledger-trades">
          <table>
            <thead>
              <tr>
                <th>TIME</th>
                <th>SHIP</th>
                <th>WAYPOINT</th>
                <th>GOOD</th>
                <th>TYPE</th>
                <th class="num">UNITS</th>
                <th class="num">PRICE/UNIT</th>
                <th class="num">TOTAL</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((t, i) => (
                <TradeRow key={`${t.time}|${t.ship}|${t.type}|${t.good}|${i}`} trade={t} />
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Section>
  );
}
