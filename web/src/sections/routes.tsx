import { Section } from "../section";
import { plural, signedInt } from "../format";
import { Route, routeKey, routesByMargin } from "../model";

// How long a new route, or one whose margin moved, stays highlighted.
export const kHighlightMs = 1500;

export function TradeRoutes({ routes }: { routes: Route[] }) {
  const sorted = routesByMargin(routes);
  const now = Date.now();
  return (
    <Section
      id="routes"
      title="Trade Routes"
      icon="route"
      aside={sorted.length > 0 ? <span class="count">{plural(sorted.length, "route")}</span> : undefined}
    >
      {sorted.length === 0 ? (
        <div class="empty">
          <p>No active trade routes.</p>
        </div>
      ) : (
        <div class="table-scroll">
          <table>
            <thead>
              <tr>
                <th>FROM</th>
                <th>TO</th>
                <th>GOOD</th>
                <th class="num">MARGIN</th>
                <th class="num">SHIPS</th>
              </tr>
            </thead>
            <tbody>
              {sorted.map((r) => {
                // Keyed by the moment of change, so a changed row is drawn afresh
                // and its highlight fades from the start again.
                const fresh = now - r.changed_at < kHighlightMs;
                return (
                  <tr key={`${routeKey(r)}@${r.changed_at}`} class={fresh ? "flash" : ""} data-route={routeKey(r)}>
                    <td class="mono">{r.from}</td>
                    <td class="mono">{r.to}</td>
                    <td>{r.good}</td>
                    <td class={`num ${r.margin < 0 ? "neg" : "pos"}`}>{signedInt(r.margin)} cr/unit</td>
                    <td class="num mono">{r.ships.length === 0 ? "0" : r.ships.join(", ")}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </Section>
  );
}
