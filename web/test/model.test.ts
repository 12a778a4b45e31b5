import { describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  applyFleetState,
  applyHistory,
  applyLearner,
  applyLedger,
  applyWaypoints,
  DashboardState,
  filterLogs,
  kLogLinesKept,
  initialState,
  kCreditPointsKept,
  kEpisodesKept,
  kTradesKept,
  ledgerHash,
  ledgerShipFromHash,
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
      ev("trade_buy", { good: "FUEL", units: 10 }, "S-1"),
      ev("trade_sell", { good: "FUEL", units: 10, total_revenue: 700 }),
      ev("something_new", { x: 1 }),
      ev("credits_update", { credits: "lots" }, "S-1"),
      "not a table",
      null,
    ];
    for (const e of unchanged) assert.equal(reduce(withFleet, e, 1000), withFleet, JSON.stringify(e));
  });
});

describe("credits_update", () => {
  const at = (ms: number) => new Date(ms).toISOString();

  it("takes the event's own time and keeps the last points", () => {
    let s = initialState;
    const total = kCreditPointsKept + 4;
    const t0 = Date.parse("2026-01-01T00:00:00Z");
    for (let i = 0; i < total; i++) {
      s = reduce(s, { ...ev("credits_update", { credits: 1000 + i }, "S-1"), time: at(t0 + i * 1000) }, 5000 + i);
    }
    assert.equal(s.credits.length, kCreditPointsKept);
    assert.deepEqual(s.credits[0], { time: t0 + 4000, credits: 1004 });
    assert.deepEqual(s.credits[kCreditPointsKept - 1], { time: t0 + (total - 1) * 1000, credits: 1000 + total - 1 });
  });

  it("falls back to the arrival time when the event names none, and never goes back in time", () => {
    const s = reduce(initialState, { type: "credits_update", payload: { credits: 5 } }, 777);
    assert.deepEqual(s.credits, [{ time: 777, credits: 5 }]);
    const stepped = reduce(s, { type: "credits_update", payload: { credits: 6 }, time: at(100) }, 800);
    assert.deepEqual(stepped.credits[1], { time: 777, credits: 6 });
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
      { from: "X1-A-B1", to: "X1-A-C2", good: "IRON", margin: 12, ships: ["S-1", 7, "S-2"] },
      { from: "X1-A-D3", to: "X1-A-B1", good: "FUEL" },
    ],
  });

  it("a list replaces the routes, margin 0 when absent, with the traders working each", () => {
    const s = reduce({ ...initialState, routes: [{ from: "old", to: "old", good: "OLD", margin: 1, ships: [], changed_at: 0 }] }, list, 100);
    assert.deepEqual(s.routes, [
      { from: "X1-A-B1", to: "X1-A-C2", good: "IRON", margin: 12, ships: ["S-1", "S-2"], changed_at: 100 },
      { from: "X1-A-D3", to: "X1-A-B1", good: "FUEL", margin: 0, ships: [], changed_at: 100 },
    ]);
  });

  it("a single route replaces its match or is appended", () => {
    const s1 = reduce(initialState, list, 100);
    const replaced = reduce(s1, ev("route_update", { from: "X1-A-B1", to: "X1-A-C2", good: "IRON", margin: 20 }), 200);
    assert.equal(replaced.routes.length, 2);
    assert.deepEqual(replaced.routes[0], { from: "X1-A-B1", to: "X1-A-C2", good: "IRON", margin: 20, ships: [], changed_at: 200 });
    const appended = reduce(s1, ev("route_update", { from: "X1-A-B1", to: "X1-A-C2", good: "COPPER", margin: -4 }), 200);
    assert.equal(appended.routes.length, 3);
    assert.deepEqual(appended.routes[2], { from: "X1-A-B1", to: "X1-A-C2", good: "COPPER", margin: -4, ships: [], changed_at: 200 });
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
    const withRoutes = applyFleetState(
      initialState,
      { ships: [], trade_routes: [{ from: "a", to: "b", good: "G", margin_per_unit: 9, ships: ["S-1", "S-2"] }] },
      1,
    );
    assert.deepEqual(withRoutes.routes, [{ from: "a", to: "b", good: "G", margin: 9, ships: ["S-1", "S-2"], changed_at: 1 }]);
  });

  const loaded = {
    epsilon: 0.42,
    episodes: 20,
    last_reward: -3,
    recent: [
      { number: 19, route_key: "a->b:G", reward: 5, epsilon: 0.44, was_exploit: true, q_delta: 0.5 },
      { number: 20, route_key: "c->b:H", reward: -3, epsilon: 0.43, was_exploit: false, q_delta: -0.3 },
    ],
  };

  it("/api/learner gives the summary and the latest episodes", () => {
    const s = applyLearner(initialState, loaded);
    assert.deepEqual(s.learner, { epsilon: 0.42, episodes: 20, last_reward: -3 });
    assert.deepEqual(s.episodes.map((e) => [e.number, e.route_key]), [[19, "a->b:G"], [20, "c->b:H"]]);
    // Before any episode the rate is still known, and there is no last reward.
    const none = applyLearner(initialState, { epsilon: 0.8, episodes: 0, last_reward: null, recent: [] });
    assert.deepEqual(none.learner, { epsilon: 0.8, episodes: 0, last_reward: null });
    // A live episode afterwards counts on from the loaded count.
    const next = reduce(s, ev("rl_episode", { route_key: "a->b:G", reward: 9, epsilon: 0.42, was_exploit: true, q_delta: 1 }), 5);
    assert.deepEqual(next.learner, { epsilon: 0.42, episodes: 21, last_reward: 9 });
    assert.equal(next.episodes[next.episodes.length - 1].number, 21);
    assert.equal(applyLearner(initialState, { error: "x" }), initialState);
  });

  it("an episode the stream brought before the answer is kept once, after the loaded ones", () => {
    const live = { route_key: "c->b:H", reward: -3, epsilon: 0.43, was_exploit: false, q_delta: -0.3 };
    const newer = { route_key: "d->e:K", reward: 7, epsilon: 0.42, was_exploit: true, q_delta: 0.7 };
    let s = reduce(initialState, ev("rl_episode", live), 1); // already in the answer
    s = reduce(s, ev("rl_episode", newer), 2); // not yet in it
    s = applyLearner(s, loaded);
    assert.deepEqual(s.episodes.map((e) => [e.number, e.route_key]), [[19, "a->b:G"], [20, "c->b:H"], [21, "d->e:K"]]);
    assert.deepEqual(s.learner, { epsilon: 0.42, episodes: 21, last_reward: 7 });
  });

  it("/api/waypoints is taken only when it is a list", () => {
    assert.equal(applyWaypoints(initialState, null), initialState);
    assert.equal(applyWaypoints(initialState, { error: "x" }), initialState);
    const s = applyWaypoints(initialState, [{ symbol: "X1-A-B1", type: "PLANET", x: -4, y: 9, has_marketplace: true }]);
    assert.deepEqual(s.waypoints, [{ symbol: "X1-A-B1", type: "PLANET", x: -4, y: 9, has_marketplace: true }]);
  });
});

describe("stored history and the ledger", () => {
  const T = (text: string) => Date.parse(text);
  const history = {
    hours: 24,
    credits: [
      { time: "2026-03-01T10:00:00Z", credits: 100 },
      { time: "2026-03-01T10:05:00Z", credits: 140 },
      { time: "not a time", credits: 1 },
    ],
    hourly: [{ hour: "2026-03-01T10:00:00Z", purchases: 50, sales: 90, profit: 40, trades: 3 }],
  };

  it("the stored series opens the chart and live points after it stay", () => {
    // Two live updates came before the answer: one already stored, one newer.
    let s = reduce(initialState, { ...ev("credits_update", { credits: 140 }), time: "2026-03-01T10:05:00Z" }, 1);
    s = reduce(s, { ...ev("credits_update", { credits: 150 }), time: "2026-03-01T10:06:10Z" }, 2);
    s = applyHistory(s, history);
    assert.deepEqual(s.credits, [
      { time: T("2026-03-01T10:00:00Z"), credits: 100 },
      { time: T("2026-03-01T10:05:00Z"), credits: 140 },
      { time: T("2026-03-01T10:06:10Z"), credits: 150 },
    ]);
    assert.deepEqual(s.hourly, [{ hour: T("2026-03-01T10:00:00Z"), purchases: 50, sales: 90, profit: 40, trades: 3 }]);
    assert.equal(applyHistory(s, { error: "x" }), s);
  });

  const ledger = {
    trades: [
      { time: "2026-03-01T10:04:00Z", ship: "S-2", waypoint: "X1-A-B1", good: "GOLD", type: "SELL", units: 2, pricePerUnit: 300, total: 600 },
      { time: "2026-03-01T10:01:00Z", ship: "S-1", waypoint: "X1-A-B1", good: "IRON", type: "PURCHASE", units: 10, pricePerUnit: 12, total: 120 },
    ],
    totalsSince: "2026-02-28T10:05:00Z",
    shipTotals: [
      { ship: "S-1", bought: 120, sold: 0, profit: -120, trades: 1 },
      { ship: "S-2", bought: 0, sold: 600, profit: 600, trades: 1 },
    ],
  };

  it("the answer fills the ledger; a live trade goes on top and into its ship's totals", () => {
    let s = applyLedger(withFleet, ledger);
    assert.deepEqual(s.trades.map((t) => [t.ship, t.type, t.price_per_unit]), [["S-2", "SELL", 300], ["S-1", "PURCHASE", 12]]);
    assert.equal(s.shipTotals.length, 2);

    s = reduce(s, { ...ev("trade_sell", { good: "IRON", units: 10, total_revenue: 205 }, "S-1"), time: "2026-03-01T10:09:00Z" }, 1);
    assert.deepEqual(s.trades[0], {
      time: T("2026-03-01T10:09:00Z"), ship: "S-1", waypoint: "X1-A-B1", good: "IRON", type: "SELL", units: 10, price_per_unit: 21, total: 205,
    });
    assert.deepEqual(s.shipTotals[0], { ship: "S-1", bought: 120, sold: 205, profit: 85, trades: 2 });

    // A ship new to the totals joins them in symbol order.
    s = reduce(s, { ...ev("trade_buy", { good: "FUEL", units: 4, total_cost: 40 }, "S-0"), time: "2026-03-01T10:10:00Z" }, 2);
    assert.deepEqual(s.shipTotals.map((t) => t.ship), ["S-0", "S-1", "S-2"]);
    assert.deepEqual(s.shipTotals[0], { ship: "S-0", bought: 40, sold: 0, profit: -40, trades: 1 });
    assert.equal(s.trades[0].waypoint, "", "a ship not in the fleet table has no known waypoint");
  });

  it("a late answer keeps the live trades newer than it and drops the ones it holds", () => {
    let s = reduce(withFleet, { ...ev("trade_sell", { good: "GOLD", units: 2, total_revenue: 600 }, "S-2"), time: "2026-03-01T10:04:00Z" }, 1);
    s = reduce(s, { ...ev("trade_buy", { good: "COPPER", units: 1, total_cost: 9 }, "S-2"), time: "2026-03-01T10:07:00Z" }, 2);
    s = applyLedger(s, ledger);
    assert.deepEqual(s.trades.map((t) => t.good), ["COPPER", "GOLD", "IRON"]);
  });

  it("keeps the latest trades only", () => {
    let s = initialState;
    for (let i = 0; i < kTradesKept + 5; i++) s = reduce(s, ev("trade_buy", { good: `G${i}`, units: 1, total_cost: 1 }, "S-1"), i);
    assert.equal(s.trades.length, kTradesKept);
    assert.equal(s.trades[0].good, `G${kTradesKept + 4}`);
  });

  it("the address filters the ledger to one ship", () => {
    const cases: [string, string | null][] = [
      [ledgerHash("HALCYRA-1"), "HALCYRA-1"],
      [ledgerHash("A B/C"), "A B/C"],
      ["#ledger=", null],
      ["#ledger", null],
      ["#fleet", null],
      ["", null],
      ["#ledger=%E0%A4%A", null],
    ];
    for (const [hash, ship] of cases) assert.equal(ledgerShipFromHash(hash), ship, hash);
  });
});

describe("log", () => {
  const line = (level: string, msg: string, ship = "", extra: Record<string, unknown> = {}) =>
    ev("log", { level, msg, ...(ship ? { ship_id: ship } : {}), ...extra }, ship);

  it("keeps each record newest first, its attributes as text, up to the cap", () => {
    let s = reduce(initialState, line("INFO", "state transition", "S-1", { from: "IDLE", to: "ACTING", calls: 3, error: {} }), 1);
    s = reduce(s, line("WARN", "reset-detector: resetDate changed"), 2);
    assert.deepEqual(s.logs.map((l) => [l.id, l.level, l.msg, l.ship]), [
      [2, "WARN", "reset-detector: resetDate changed", ""],
      [1, "INFO", "state transition", "S-1"],
    ]);
    assert.deepEqual(s.logs[1].attrs, [["from", "IDLE"], ["to", "ACTING"], ["calls", "3"], ["error", "{}"]]);
    assert.equal(s.logs[1].time, Date.parse("2026-01-01T00:00:00.000Z"));

    for (let i = 0; i < kLogLinesKept + 5; i++) s = reduce(s, line("DEBUG", `call ${i}`), 3);
    assert.equal(s.logs.length, kLogLinesKept);
    assert.equal(s.logs[0].msg, `call ${kLogLinesKept + 4}`);
    assert.equal(s.logCount, kLogLinesKept + 7);
  });

  it("filters by lowest level, by ship and by text in the message, ship or attributes", () => {
    let s = initialState;
    for (const e of [
      line("DEBUG", "game call", "S-1", { operation: "dock_ship" }),
      line("INFO", "ship docked", "S-2", { waypoint: "X1-A-B1" }),
      line("WARN", "sell refused", "S-1", { good: "IRON" }),
      line("ERROR", "db-writer: write failed"),
    ]) {
      s = reduce(s, e, 1);
    }
    const msgs = (f: { minLevel?: string; ship?: string; search?: string }) =>
      filterLogs(s.logs, { minLevel: "", ship: "", search: "", ...f }).map((l) => l.msg);
    const cases: [Parameters<typeof msgs>[0], string[]][] = [
      [{}, ["db-writer: write failed", "sell refused", "ship docked", "game call"]],
      [{ minLevel: "INFO" }, ["db-writer: write failed", "sell refused", "ship docked"]],
      [{ minLevel: "WARN" }, ["db-writer: write failed", "sell refused"]],
      [{ minLevel: "ERROR" }, ["db-writer: write failed"]],
      [{ ship: "S-1" }, ["sell refused", "game call"]],
      [{ ship: "S-1", minLevel: "WARN" }, ["sell refused"]],
      [{ search: "x1-a-b1" }, ["ship docked"]],
      [{ search: "  DOCK " }, ["ship docked", "game call"]],
      [{ search: "s-2" }, ["ship docked"]],
      [{ search: "nothing like it" }, []],
    ];
    for (const [f, want] of cases) assert.deepEqual(msgs(f), want, JSON.stringify(f));
  });
});
