// What the dashboard keeps in the browser, and how each message of the live feed
// changes it. Everything here is pure: `reduce` returns the state unchanged (the same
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
  time: number; // milliseconds on the browser's clock when the update arrived
  credits: number;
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
  ships: number;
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

export interface DashboardState {
  ships: Ship[];
  credits: CreditPoint[];
  episodes: Episode[]; // oldest first
  learner: LearnerSummary;
  routes: Route[];
  waypoints: Waypoint[];
}

// How much history the page holds on to.
export const kCreditPointsKept = 201;
export const kEpisodesKept = 10;

export const initialState: DashboardState = {
  ships: [],
  credits: [],
  episodes: [],
  learner: { epsilon: 0, episodes: 0, last_reward: null },
  routes: [],
  waypoints: [],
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
  return { from: str(t.from), to: str(t.to), good: str(t.good), margin: num(t[marginKey]), ships: 0 };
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
      return { ...state, credits: keepLast(state.credits, { time: now, credits: payload.credits }, kCreditPointsKept) };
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

    default:
      // "trade_buy", "trade_sell", "log" and anything newer show nowhere.
      return state;
  }
}

// Routes as the table lists them: best margin first; equal margins keep their order.
export function routesByMargin(routes: Route[]): Route[] {
  return routes.slice().sort((a, b) => b.margin - a.margin);
}
