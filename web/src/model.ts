// What the dashboard keeps in the browser, how the answers read at load fill it, and
// how each message of the live feed changes it. Everything here is pure: `reduce` returns the state unchanged (the same
// object) for a message that changes nothing, and a new state otherwise, so the views
// redraw only when something they show has moved.

export interface CargoLine {
  symbol: string;
  units: number;
}

export interface Ship {
  symbol: string;
  role: string;
  status: string;
  waypoint: string;
  fuel_current: number;
  fuel_capacity: number;
  cargo_used: number;
  cargo_capacity: number;
  arrival_time?: string;
  cooldown_expiry?: string;
  nav_status?: string;
  inventory?: CargoLine[];
}

export interface CreditPoint {
  // Milliseconds since the epoch on the program's clock: a stored sample's minute, or
  // the time a live update was raised (the browser's arrival time if it names none).
  // Both come from the one clock, so stored and live points share one timeline even
  // when the program runs on an accelerated one.
  time: number;
  credits: number;
}

// One trade of the Ledger, from "/api/trades" or a live "trade_buy"/"trade_sell".
export interface LedgerTrade {
  time: number; // ms since the epoch, program's clock
  ship: string;
  waypoint: string;
  good: string;
  type: string; // "PURCHASE" or "SELL"
  units: number;
  price_per_unit: number;
  total: number;
}

// One ship's trading over the last day; profit is sales minus purchases.
export interface ShipTotal {
  ship: string;
  bought: number;
  sold: number;
  profit: number;
  trades: number;
}

// Trade totals of one hour, from "/api/history".
export interface HourTotal {
  hour: number; // ms since the epoch, the hour's start
  purchases: number;
  sales: number;
  profit: number;
  trades: number;
}

export interface Episode {
  number: number; // the learner's episode count once this one was counted
  route_key: string;
  reward: number;
  epsilon: number;
  was_exploit: boolean;
  q_delta: number;
}

export interface LearnerSummary {
  epsilon: number;
  episodes: number;
  last_reward: number | null;
}

export interface Route {
  from: string;
  to: string;
  good: string;
  margin: number; // per unit
  ships: string[]; // the traders working it
  // When the route appeared or its margin last changed (browser clock, ms); the
  // table highlights it for a moment after that.
  changed_at: number;
}

export interface Waypoint {
  symbol: string;
  type: string;
  x: number;
  y: number;
  has_marketplace: boolean;
}

// One "log" event: a record of the program's log as the stream carries it.
export interface LogLine {
  id: number; // the page's own count of lines, for keys; only grows
  time: number | null; // ms since the epoch, program's clock
  level: string; // "DEBUG", "INFO", "WARN" or "ERROR"
  msg: string;
  ship: string; // the ship the record is about, or ""
  attrs: [string, string][]; // the record's other attributes, as text, in order
}

export interface DashboardState {
  ships: Ship[];
  credits: CreditPoint[];
  episodes: Episode[]; // oldest first
  learner: LearnerSummary;
  routes: Route[];
  waypoints: Waypoint[];
  trades: LedgerTrade[]; // newest first
  shipTotals: ShipTotal[]; // by ship symbol
  hourly: HourTotal[]; // oldest first
  logs: LogLine[]; // newest first
  logCount: number; // log lines received, kept or not
}

// How much history the page holds on to: the stored series (up to 500 points) and
// a good stretch of live updates after it.
export const kCreditPointsKept = 1000;
export const kEpisodesKept = 10;
export const kTradesKept = 50;
// The log view keeps this many lines; older ones drop off the end.
export const kLogLinesKept = 2000;

export const initialState: DashboardState = {
  ships: [],
  credits: [],
  episodes: [],
  learner: { epsilon: 0, episodes: 0, last_reward: null },
  routes: [],
  waypoints: [],
  trades: [],
  shipTotals: [],
  hourly: [],
  logs: [],
  logCount: 0,
};

type Table = Record<string, unknown>;

function isTable(v: unknown): v is Table {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function str(v: unknown, fallback = ""): string {
  return typeof v === "string" ? v : fallback;
}

function num(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

// A time text of the program's as milliseconds since the epoch, or null.
function timeOf(v: unknown): number | null {
  if (typeof v !== "string") return null;
  const ms = Date.parse(v);
  return Number.isFinite(ms) ? ms : null;
}

function keepLast<T>(list: T[], item: T, limit: number): T[] {
  const next = list.length >= limit ? list.slice(list.length - limit + 1) : list.slice();
  next.push(item);
  return next;
}

export function routeKey(r: { from: string; to: string; good: string }): string {
  return `${r.from}|${r.to}|${r.good}`;
}

// A ship table as the fleet snapshot and "/api/state" list it.
export function shipFromTable(t: Table): Ship {
  return {
    symbol: str(t.symbol),
    role: str(t.role),
    status: str(t.status),
    waypoint: str(t.waypoint),
    fuel_current: num(t.fuel_current),
    fuel_capacity: num(t.fuel_capacity),
    cargo_used: num(t.cargo_used),
    cargo_capacity: num(t.cargo_capacity),
  };
}

function shipsFrom(list: unknown): Ship[] | null {
  if (!Array.isArray(list)) return null;
  return list.filter(isTable).map(shipFromTable);
}

// Replaces the ship named `symbol` with `change(ship)`; a ship not listed is left
// alone (and the state with it) unless `missing` supplies a new row.
function updateShip(
  state: DashboardState,
  symbol: string,
  change: (s: Ship) => Ship,
  missing?: () => Ship,
): DashboardState {
  const i = state.ships.findIndex((s) => s.symbol === symbol);
  if (i < 0) {
    if (!missing) return state;
    return { ...state, ships: [...state.ships, change(missing())] };
  }
  const ships = state.ships.slice();
  ships[i] = change(ships[i]);
  return { ...state, ships };
}

// Merges a new route list into the old one: a route already shown keeps its moment of
// change unless its margin moved.
function withChangeTimes(old: Route[], fresh: Omit<Route, "changed_at">[], now: number): Route[] {
  const before = new Map(old.map((r) => [routeKey(r), r]));
  return fresh.map((r) => {
    const prev = before.get(routeKey(r));
    const changed_at = prev && prev.margin === r.margin ? prev.changed_at : now;
    return { ...r, changed_at };
  });
}

function routeFrom(t: Table, marginKey: string): Omit<Route, "changed_at"> {
  const ships = Array.isArray(t.ships) ? t.ships.filter((s): s is string => typeof s === "string") : [];
  return { from: str(t.from), to: str(t.to), good: str(t.good), margin: num(t[marginKey]), ships };
}

// The answer of "/api/state": its ships, and its trade routes when it has any.
export function applyFleetState(state: DashboardState, body: unknown, now: number): DashboardState {
  if (!isTable(body)) return state;
  let next = state;
  const ships = shipsFrom(body.ships);
  if (ships) next = { ...next, ships };
  if (Array.isArray(body.trade_routes)) {
    const fresh = body.trade_routes.filter(isTable).map((t) => routeFrom(t, "margin_per_unit"));
    next = { ...next, routes: withChangeTimes(next.routes, fresh, now) };
  }
  return next;
}

function sameEpisode(a: Omit<Episode, "number">, b: Omit<Episode, "number">): boolean {
  return (
    a.route_key === b.route_key &&
    a.reward === b.reward &&
    a.epsilon === b.epsilon &&
    a.was_exploit === b.was_exploit &&
    a.q_delta === b.q_delta
  );
}

// The answer of "/api/learner": the learner as it stands and its latest episodes. An
// episode the stream brought before the answer and that the answer does not hold yet
// stays on top of them, counted after them.
export function applyLearner(state: DashboardState, body: unknown): DashboardState {
  if (!isTable(body) || typeof body.episodes !== "number" || typeof body.epsilon !== "number") return state;
  const count = body.episodes;
  const stored: Episode[] = (Array.isArray(body.recent) ? body.recent : []).filter(isTable).map((t) => ({
    number: num(t.number),
    route_key: str(t.route_key),
    reward: num(t.reward),
    epsilon: num(t.epsilon),
    was_exploit: t.was_exploit === true,
    q_delta: num(t.q_delta),
  }));
  const later = state.episodes.filter((e) => !stored.some((s) => sameEpisode(s, e)));
  const episodes = [...stored, ...later.map((e, i) => ({ ...e, number: count + i + 1 }))].slice(-kEpisodesKept);
  const last = later.length > 0 ? later[later.length - 1] : null;
  const learner: LearnerSummary = {
    epsilon: last ? last.epsilon : body.epsilon,
    episodes: count + later.length,
    last_reward: last ? last.reward : typeof body.last_reward === "number" ? body.last_reward : null,
  };
  return { ...state, episodes, learner };
}

// The answer of "/api/waypoints", taken only when it is a list.
export function applyWaypoints(state: DashboardState, body: unknown): DashboardState {
  if (!Array.isArray(body)) return state;
  const waypoints = body.filter(isTable).map((t) => ({
    symbol: str(t.symbol),
    type: str(t.type),
    x: num(t.x),
    y: num(t.y),
    has_marketplace: t.has_marketplace === true,
  }));
  return { ...state, waypoints };
}

// The answer of "/api/history": the stored credits open the chart, followed by any
// live point that came after the newest of them (the stream may have brought some
// before the answer arrived).
export function applyHistory(state: DashboardState, body: unknown): DashboardState {
  if (!isTable(body) || !Array.isArray(body.credits)) return state;
  const stored: CreditPoint[] = [];
  for (const t of body.credits.filter(isTable)) {
    const time = timeOf(t.time);
    if (time !== null && typeof t.credits === "number") stored.push({ time, credits: t.credits });
  }
  const newest = stored.length > 0 ? stored[stored.length - 1].time : -Infinity;
  const credits = [...stored, ...state.credits.filter((p) => p.time > newest)].slice(-kCreditPointsKept);
  const hourly: HourTotal[] = [];
  if (Array.isArray(body.hourly)) {
    for (const t of body.hourly.filter(isTable)) {
      const hour = timeOf(t.hour);
      if (hour === null) continue;
      hourly.push({ hour, purchases: num(t.purchases), sales: num(t.sales), profit: num(t.profit), trades: num(t.trades) });
    }
  }
  return { ...state, credits, hourly };
}

// The answer of "/api/trades": the latest trades (with any live one newer than all of
// them kept on top) and the per-ship totals.
export function applyLedger(state: DashboardState, body: unknown): DashboardState {
  if (!isTable(body) || !Array.isArray(body.trades)) return state;
  const stored: LedgerTrade[] = [];
  for (const t of body.trades.filter(isTable)) {
    const time = timeOf(t.time);
    if (time === null) continue;
    stored.push({
      time,
      ship: str(t.ship),
      waypoint: str(t.waypoint),
      good: str(t.good),
      type: str(t.type),
      units: num(t.units),
      price_per_unit: num(t.pricePerUnit),
      total: num(t.total),
    });
  }
  const newest = stored.length > 0 ? stored[0].time : -Infinity;
  const trades = [...state.trades.filter((t) => t.time > newest), ...stored].slice(0, Math.max(kTradesKept, stored.length));
  const shipTotals = Array.isArray(body.shipTotals)
    ? body.shipTotals.filter(isTable).map((t) => ({
        ship: str(t.ship),
        bought: num(t.bought),
        sold: num(t.sold),
        profit: num(t.profit),
        trades: num(t.trades),
      }))
    : state.shipTotals;
  return { ...state, trades, shipTotals };
}

// A live trade: on top of the Ledger, and into its ship's totals.
function addTrade(state: DashboardState, trade: LedgerTrade): DashboardState {
  const trades = [trade, ...state.trades].slice(0, Math.max(kTradesKept, state.trades.length));
  const buying = trade.type === "PURCHASE";
  const before = state.shipTotals.find((t) => t.ship === trade.ship) ?? { ship: trade.ship, bought: 0, sold: 0, profit: 0, trades: 0 };
  const bought = before.bought + (buying ? trade.total : 0);
  const sold = before.sold + (buying ? 0 : trade.total);
  const after: ShipTotal = { ship: trade.ship, bought, sold, profit: sold - bought, trades: before.trades + 1 };
  const shipTotals = [...state.shipTotals.filter((t) => t.ship !== trade.ship), after].sort((a, b) =>
    a.ship < b.ship ? -1 : a.ship > b.ship ? 1 : 0,
  );
  return { ...state, trades, shipTotals };
}

// One message of the live feed (already parsed from JSON), arriving at `now`.
export function reduce(state: DashboardState, message: unknown, now: number): DashboardState {
  if (!isTable(message)) return state;
  const payload = isTable(message.payload) ? message.payload : {};
  const shipId = str(message.ship_id);

  switch (message.type) {
    case "fleet_snapshot": {
      const ships = shipsFrom(payload.ships);
      return ships ? { ...state, ships } : state;
    }

    case "ship_location":
      return updateShip(
        state,
        shipId,
        (s) => ({
          ...s,
          waypoint: str(payload.waypoint, s.waypoint),
          fuel_current: num(payload.fuel, s.fuel_current),
          fuel_capacity: num(payload.fuel_capacity, s.fuel_capacity),
        }),
        () => ({
          symbol: shipId,
          role: "",
          status: "IN_TRANSIT",
          waypoint: "",
          fuel_current: 0,
          fuel_capacity: 0,
          cargo_used: 0,
          cargo_capacity: 0,
        }),
      );

    case "ship_action":
      return updateShip(state, shipId, (s) => ({
        ...s,
        status: str(payload.state, s.status),
        arrival_time: str(payload.arrival_time, s.arrival_time),
        cooldown_expiry: str(payload.cooldown_expiry, s.cooldown_expiry),
        nav_status: str(payload.nav_status, s.nav_status),
      }));

    case "cargo_update": {
      // The "cargo_full" form carries none of these keys and so changes nothing.
      const hasUnits = typeof payload.cargo_units === "number";
      const hasCapacity = typeof payload.cargo_capacity === "number";
      const hasInventory = Array.isArray(payload.inventory);
      if (!hasUnits && !hasCapacity && !hasInventory) return state;
      return updateShip(state, shipId, (s) => ({
        ...s,
        cargo_used: hasUnits ? num(payload.cargo_units) : s.cargo_used,
        cargo_capacity: hasCapacity ? num(payload.cargo_capacity) : s.cargo_capacity,
        inventory: hasInventory
          ? (payload.inventory as unknown[])
              .filter(isTable)
              .map((t) => ({ symbol: str(t.symbol), units: num(t.units) }))
          : s.inventory,
      }));
    }

    case "credits_update": {
      if (typeof payload.credits !== "number") return state;
      // The chart's times must not go backwards, whatever a clock step did.
      const last = state.credits.length > 0 ? state.credits[state.credits.length - 1].time : -Infinity;
      const time = Math.max(timeOf(message.time) ?? now, last);
      return { ...state, credits: keepLast(state.credits, { time, credits: payload.credits }, kCreditPointsKept) };
    }

    case "trade_buy":
    case "trade_sell": {
      const buying = message.type === "trade_buy";
      const total = payload[buying ? "total_cost" : "total_revenue"];
      if (!shipId || typeof payload.units !== "number" || typeof total !== "number") return state;
      const units = payload.units;
      return addTrade(state, {
        time: timeOf(message.time) ?? now,
        ship: shipId,
        // The event names no waypoint; a ship trades where it is docked.
        waypoint: state.ships.find((s) => s.symbol === shipId)?.waypoint ?? "",
        good: str(payload.good),
        type: buying ? "PURCHASE" : "SELL",
        units,
        price_per_unit: units > 0 ? Math.round(total / units) : 0,
        total,
      });
    }

    case "rl_episode": {
      const episodes = state.learner.episodes + 1;
      const episode: Episode = {
        number: episodes,
        route_key: str(payload.route_key),
        reward: num(payload.reward),
        epsilon: num(payload.epsilon),
        was_exploit: payload.was_exploit === true,
        q_delta: num(payload.q_delta),
      };
      return {
        ...state,
        episodes: keepLast(state.episodes, episode, kEpisodesKept),
        learner: { epsilon: episode.epsilon, episodes, last_reward: episode.reward },
      };
    }

    case "route_update": {
      if (Array.isArray(payload.routes)) {
        const fresh = payload.routes.filter(isTable).map((t) => routeFrom(t, "margin"));
        return { ...state, routes: withChangeTimes(state.routes, fresh, now) };
      }
      if (typeof payload.from !== "string" || typeof payload.to !== "string") return state;
      const one = routeFrom(payload, "margin");
      const i = state.routes.findIndex((r) => routeKey(r) === routeKey(one));
      const routes = state.routes.slice();
      if (i < 0) routes.push({ ...one, changed_at: now });
      else routes[i] = { ...one, changed_at: routes[i].margin === one.margin ? routes[i].changed_at : now };
      return { ...state, routes };
    }

    case "log": {
      const line: LogLine = {
        id: state.logCount + 1,
        time: timeOf(message.time),
        level: str(payload.level).toUpperCase(),
        msg: str(payload.msg),
        ship: shipId,
        attrs: Object.entries(payload)
          .filter(([key]) => key !== "level" && key !== "msg" && key !== "ship_id")
          .map(([key, value]) => [key, attrText(value)]),
      };
      const logs = [line, ...state.logs.slice(0, kLogLinesKept - 1)];
      return { ...state, logs, logCount: line.id };
    }

    default:
      // Anything newer shows nowhere.
      return state;
  }
}

// An attribute's value as the log view prints it: text as it is, anything else as JSON.
function attrText(value: unknown): string {
  if (typeof value === "string") return value;
  const text = JSON.stringify(value);
  return text === undefined ? String(value) : text;
}

export const kLogLevels = ["DEBUG", "INFO", "WARN", "ERROR"];

// What the log view shows: lines at `minLevel` or above ("" for all), of `ship` (""
// for every ship), holding `search` in their message, ship or attributes (any case).
export interface LogFilter {
  minLevel: string;
  ship: string;
  search: string;
}

export function filterLogs(lines: LogLine[], filter: LogFilter): LogLine[] {
  const floor = filter.minLevel === "" ? -1 : kLogLevels.indexOf(filter.minLevel);
  const needle = filter.search.trim().toLowerCase();
  return lines.filter((l) => {
    if (floor >= 0 && kLogLevels.indexOf(l.level) < floor) return false;
    if (filter.ship !== "" && l.ship !== filter.ship) return false;
    if (needle === "") return true;
    const hay = [l.msg, l.ship, ...l.attrs.map(([k, v]) => `${k}=${v}`)].join(" ").toLowerCase();
    return hay.includes(needle);
  });
}

// Routes as the table lists them: best margin first; equal margins keep their order.
export function routesByMargin(routes: Route[]): Route[] {
  return routes.slice().sort((a, b) => b.margin - a.margin);
}

// The Ledger shows one ship's trades when the page's address ends in "#ledger=SHIP"
// (what the fleet table links to), and every ship's otherwise.
const kLedgerHashPrefix = "#ledger=";

export function ledgerHash(ship: string): string {
  return kLedgerHashPrefix + encodeURIComponent(ship);
}

export function ledgerShipFromHash(hash: string): string | null {
  if (!hash.startsWith(kLedgerHashPrefix)) return null;
  try {
    const ship = decodeURIComponent(hash.slice(kLedgerHashPrefix.length));
    return ship === "" ? null : ship;
  } catch {
    return null;
  }
}
