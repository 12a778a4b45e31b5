import { describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  applyFleetState,
  applyWaypoints,
  DashboardState,
  initialState,
  kCreditPointsKept,
  kEpisodesKept,
  reduce,
  routesByMargin,
  Ship,
} from "../src/model.js";

function ship(symbol: string, extra: Partial<Ship> = {}): Ship {
  return {
    symbol,
    role: "TRADER",
    status: "IDLE",
    waypoint: "X1-A-B1",
    fuel_current: 80,
    fuel_capacity: 100,
    cargo_used: 5,
    cargo_capacity: 40,
    ...extra,
  };
}

const withFleet: DashboardState = { ...initialState, ships: [ship("S-1"), ship("S-2")] };

function ev(type: string, payload: Record<string, unknown>, ship_id = "") {
  return { type, ship_id, payload, time: "2026-01-01T00:00:00.000Z" };
}

describe("ship events", () => {
  const cases: { name: string; event: unknown; want: Ship[] }[] = [
    {
      name: "fleet_snapshot replaces the list",
      event: ev("fleet_snapshot", { ships: [{ symbol: "S-9", role: "MINER", status: "ACTING", waypoint: "W", fuel_current: 1, fuel_capacity: 2, cargo_used: 3, cargo_capacity: 4 }] }),
      want: [{ symbol: "S-9", role: "MINER", status: "ACTING", waypoint: "W", fuel_current: 1, fuel_capacity: 2, cargo_used: 3, cargo_capacity: 4 }],
    },
    {
      name: "ship_location moves a listed ship and keeps its capacity when absent",
      event: ev("ship_location", { waypoint: "X1-A-C7", fuel: 12 }, "S-2"),
      want: [ship("S-1"), ship("S-2", { waypoint: "X1-A-C7", fuel_current: 12 })],
    },
    {
      name: "ship_location takes a new fuel capacity",
      event: ev("ship_location", { waypoint: "X1-A-C7", fuel: 12, fuel_capacity: 400 }, "S-1"),
      want: [ship("S-1", { waypoint: "X1-A-C7", fuel_current: 12, fuel_capacity: 400 }), ship("S-2")],
    },
    {
      name: "ship_location adds a ship not yet listed",
      event: ev("ship_location", { waypoint: "X1-A-D2", fuel: 30, fuel_capacity: 60 }, "S-3"),
      want: [
        ship("S-1"),
        ship("S-2"),
        { symbol: "S-3", role: "", status: "IN_TRANSIT", waypoint: "X1-A-D2", fuel_current: 30, fuel_capacity: 60, cargo_used: 0, cargo_capacity: 0 },
      ],
    },
    {
      name: "ship_action sets the status and the timing fields",
      event: ev("ship_action", { state: "NAVIGATING", arrival_time: "2026-01-01T00:05:00Z", cooldown_expiry: "", nav_status: "IN_TRANSIT" }, "S-1"),
      want: [
        ship("S-1", { status: "NAVIGATING", arrival_time: "2026-01-01T00:05:00Z", cooldown_expiry: "", nav_status: "IN_TRANSIT" }),
        ship("S-2"),
      ],
    },
    {
      name: "cargo_update with detail sets units, capacity and inventory",
      event: ev("cargo_update", { cargo_units: 30, cargo_capacity: 60, inventory: [{ symbol: "IRON_ORE", units: 30 }] }, "S-2"),
      want: [ship("S-1"), ship("S-2", { cargo_used: 30, cargo_capacity: 60, inventory: [{ symbol: "IRON_ORE", units: 30 }] })],
    },
    {
      name: "cargo_update with an empty inventory empties the list only",
      event: ev("cargo_update", { inventory: [] }, "S-1"),
      want: [ship("S-1", { inventory: [] }), ship("S-2")],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      assert.deepEqual(reduce(withFleet, c.event, 1000).ships, c.want);
    });
  }

  it("leaves the state untouched for events that change nothing shown", () => {
    const unchanged = [
      ev("cargo_update", { cargo_full: true }, "S-1"),
      ev("ship_action", { state: "ACTING" }, "S-404"),
      ev("cargo_update", { cargo_units: 1 }, "S-404"),
      ev("trade_buy", { good: "FUEL", units: 10, total_cost: 500 }, "S-1"),
      ev("trade_sell", { good: "FUEL", units: 10, total_revenue: 700 }, "S-1"),
      ev("log", { level: "INFO", msg: "ship docked" }, "S-1"),
      ev("something_new", { x: 1 }),
      ev("credits_update", { credits: "lots" }, "S-1"),
      "not a table",
      null,
    ];
    for (const e of unchanged) assert.equal(reduce(withFleet, e, 1000), withFleet, JSON.stringify(e));
  });
});

describe("credits_update", () => {
  it("records the arrival time and keeps the last 201 points", () => {
    let s = initialState;
    const total = kCreditPointsKept + 4;
    for (let i = 0; i < total; i++) s = reduce(s, ev("credits_update", { credits: 1000 + i }, "S-1"), 5000 + i);
    assert.equal(kCreditPointsKept, 201);
    assert.equal(s.credits.length, 201);
    assert.deepEqual(s.credits[0], { time: 5004, credits: 1004 });
    assert.deepEqual(s.credits[200], { time: 5000 + total - 1, credits: 1000 + total - 1 });
  });

  it("keeps credits above 2^31 exactly", () => {
    const s = reduce(initialState, ev("credits_update", { credits: 3_000_000_123 }, "S-1"), 1);
    assert.equal(s.credits[0].credits, 3_000_000_123);
  });
});

describe("rl_episode", () => {
  it("keeps the last 10 episodes, numbered, and updates the summary", () => {
    let s = initialState;
    for (let i = 1; i <= 13; i++) {
      s = reduce(s, ev("rl_episode", { route_key: `A->B:${i}`, reward: i - 5.5, epsilon: 0.3 - i / 100, was_exploit: i % 2 === 0, q_delta: 0.25 }), i);
    }
    assert.equal(kEpisodesKept, 10);
    assert.equal(s.episodes.length, 10);
    assert.deepEqual(
      s.episodes.map((e) => e.number),
      [4, 5, 6, 7, 8, 9, 10, 11, 12, 13],
    );
    assert.deepEqual(s.episodes[9], { number: 13, route_key: "A->B:13", reward: 7.5, epsilon: 0.3 - 0.13, was_exploit: false, q_delta: 0.25 });
    assert.deepEqual(s.learner, { epsilon: 0.3 - 0.13, episodes: 13, last_reward: 7.5 });
  });
});

describe("route_update", () => {
  const list = ev("route_update", {
    routes: [
      { from: "X1-A-B1", to: "X1-A-C2", good: "IRON", margin: 12 },
      { from: "X1-A-D3", to: "X1-A-B1", good: "FUEL" },
    ],
  });

  it("a list replaces the routes, margin 0 when absent and no ships assigned", () => {
    const s = reduce({ ...initialState, routes: [{ from: "old", to: "old", good: "OLD", margin: 1, ships: 0, changed_at: 0 }] }, list, 100);
    assert.deepEqual(s.routes, [
      { from: "X1-A-B1", to: "X1-A-C2", good: "IRON", margin: 12, ships: 0, changed_at: 100 },
      { from: "X1-A-D3", to: "X1-A-B1", good: "FUEL", margin: 0, ships: 0, changed_at: 100 },
    ]);
  });

  it("a single route replaces its match or is appended", () => {
    const s1 = reduce(initialState, list, 100);
    const replaced = reduce(s1, ev("route_update", { from: "X1-A-B1", to: "X1-A-C2", good: "IRON", margin: 20 }), 200);
    assert.equal(replaced.routes.length, 2);
    assert.deepEqual(replaced.routes[0], { from: "X1-A-B1", to: "X1-A-C2", good: "IRON", margin: 20, ships: 0, changed_at: 200 });
    const appended = reduce(s1, ev("route_update", { from: "X1-A-B1", to: "X1-A-C2", good: "COPPER", margin: -4 }), 200);
    assert.equal(appended.routes.length, 3);
    assert.deepEqual(appended.routes[2], { from: "X1-A-B1", to: "X1-A-C2", good: "COPPER", margin: -4, ships: 0, changed_at: 200 });
  });

  it("a route keeps its moment of change unless it is new or its margin moved", () => {
    const s1 = reduce(initialState, list, 100);
    const s2 = reduce(s1, ev("route_update", {
      routes: [
        { from: "X1-A-B1", to: "X1-A-C2", good: "IRON", margin: 12 },
        { from: "X1-A-D3", to: "X1-A-B1", good: "FUEL", margin: 3 },
        { from: "X1-A-E4", to: "X1-A-B1", good: "GOLD", margin: 40 },
      ],
    }), 900);
    assert.deepEqual(s2.routes.map((r) => r.changed_at), [100, 900, 900]);
  });

  it("lists routes best margin first", () => {
    const s = reduce(initialState, ev("route_update", {
      routes: [
        { from: "a", to: "b", good: "G1", margin: -2 },
        { from: "a", to: "b", good: "G2", margin: 30 },
        { from: "a", to: "b", good: "G3", margin: 7 },
      ],
    }), 1);
    assert.deepEqual(routesByMargin(s.routes).map((r) => r.good), ["G2", "G3", "G1"]);
  });
});

describe("the answers read at load", () => {
  it("/api/state gives the ships, and the routes only when it has a list", () => {
    const body = { ships: [ship("S-7")], trade_routes: null };
    const s = applyFleetState(initialState, body, 1);
    assert.deepEqual(s.ships, [ship("S-7")]);
    assert.deepEqual(s.routes, []);
    const withRoutes = applyFleetState(initialState, { ships: [], trade_routes: [{ from: "a", to: "b", good: "G", margin_per_unit: 9 }] }, 1);
    assert.deepEqual(withRoutes.routes, [{ from: "a", to: "b", good: "G", margin: 9, ships: 0, changed_at: 1 }]);
  });

  it("/api/waypoints is taken only when it is a list", () => {
    assert.equal(applyWaypoints(initialState, null), initialState);
    assert.equal(applyWaypoints(initialState, { error: "x" }), initialState);
    const s = applyWaypoints(initialState, [{ symbol: "X1-A-B1", type: "PLANET", x: -4, y: 9, has_marketplace: true }]);
    assert.deepEqual(s.waypoints, [{ symbol: "X1-A-B1", type: "PLANET", x: -4, y: 9, has_marketplace: true }]);
  });
});
