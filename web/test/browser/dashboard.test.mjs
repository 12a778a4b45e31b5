// The dashboard in a real browser, served by the real dashboard server with a
// scripted fleet. One page stays open across the cases, as a user's tab would, and
// each case drives it with events published on the server's bus.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chromiumPath, Feed, launchBrowser, screenshot } from "./harness.mjs";

// Without a browser nothing here can run; say so plainly, once.
try {
  chromiumPath();
} catch (e) {
  console.error(e.message);
  process.exit(1);
}

const kShips = [
  { symbol: "HALCYRA-1", role: "COMMAND", status: "IDLE", waypoint: "X1-QA7-A1", fuel_current: 300, fuel_capacity: 400, cargo_used: 12, cargo_capacity: 40 },
  { symbol: "HALCYRA-2", role: "TRADER", status: "NAVIGATING", waypoint: "X1-QA7-B2", fuel_current: 15, fuel_capacity: 100, cargo_used: 0, cargo_capacity: 60 },
];

const kWaypoints = [
  { symbol: "X1-QA7-A1", type: "PLANET", x: -40, y: 10, has_marketplace: true },
  { symbol: "X1-QA7-A2", type: "MOON", x: -44, y: 16, has_marketplace: false },
  { symbol: "X1-QA7-B2", type: "ORBITAL_STATION", x: 60, y: -20, has_marketplace: true },
  { symbol: "X1-QA7-C3", type: "ASTEROID", x: 5, y: 35, has_marketplace: false },
  { symbol: "X1-QA7-D4", type: "JUMP_GATE", x: 80, y: 40, has_marketplace: false },
  { symbol: "X1-QA7-E5", type: "GAS_GIANT", x: -70, y: -30, has_marketplace: true },
  { symbol: "X1-QA7-F6", type: "ARTIFICIAL_GRAVITY_WELL", x: 20, y: -45, has_marketplace: false },
];

// Stored credits: a day of samples every ten minutes, climbing to 980k, then a dip.
const kDayStart = Date.parse("2026-03-01T00:00:00Z");
const kStoredCredits = Array.from({ length: 145 }, (_, i) => ({
  time: new Date(kDayStart + i * 600_000).toISOString(),
  credits: i === 144 ? 905_000 : 250_000 + i * 5_000,
}));
const kHourly = [
  { hour: "2026-03-01T22:00:00Z", purchases: 12_000, sales: 15_500, trades: 6 },
  { hour: "2026-03-01T23:00:00Z", purchases: 8_000, sales: 7_000, trades: 2 },
];
// The newest of the stored trades is from the last stored minute.
const kStoredTrades = [
  { time: "2026-03-01T23:58:00Z", ship: "HALCYRA-2", waypoint: "X1-QA7-B2", good: "IRON_ORE", type: "SELL", units: 40, pricePerUnit: 88, total: 3520 },
  { time: "2026-03-01T23:40:00Z", ship: "HALCYRA-1", waypoint: "X1-QA7-A1", good: "FUEL", type: "PURCHASE", units: 20, pricePerUnit: 70, total: 1400 },
  { time: "2026-03-01T23:10:00Z", ship: "HALCYRA-2", waypoint: "X1-QA7-A1", good: "IRON_ORE", type: "PURCHASE", units: 40, pricePerUnit: 31, total: 1240 },
];
// What the program already knows when the page opens: two traders on one lane, and a
// learner twenty episodes in.
const kRoutes = [
  { from: "X1-QA7-A1", to: "X1-QA7-B2", good: "COPPER", margin_per_unit: 22, ships: ["HALCYRA-1", "HALCYRA-2"] },
];
const kLearner = {
  epsilon: 0.134,
  episodes: 20,
  last_reward: 8.25,
  recent: [{ number: 20, route_key: "X1-QA7-A1>X1-QA7-B2:COPPER", reward: 8.25, epsilon: 0.136, was_exploit: true, q_delta: 0.8 }],
};
const kShipTotals = [
  { ship: "HALCYRA-1", bought: 1400, sold: 0, trades: 1 },
  { ship: "HALCYRA-2", bought: 1240, sold: 3520, trades: 2 },
];

// Waits until `check(arg)`, run in the page, is true.
function until(page, check, arg) {
  return page.waitForFunction(check, arg, { timeout: 15000 });
}

function text(page, selector) {
  return page.locator(selector).innerText();
}

// The cells of a ship's row, as shown.
function shipRow(page, symbol) {
  return page.$$eval(`tr[data-ship="${symbol}"] td`, (tds) => tds.map((td) => td.innerText.trim()));
}

function bannerShows(page, wanted) {
  return until(page, (w) => (document.querySelector("[data-testid=banner]")?.textContent ?? "") === w, wanted);
}

function bannerGone(page) {
  return until(page, () => document.querySelector("[data-testid=banner]") === null);
}

describe("dashboard in chromium", () => {
  let feed;
  let browser;
  let page;

  before(async () => {
    feed = await Feed.start();
    await feed.send({ cmd: "fleet", ships: kShips });
    await feed.send({ cmd: "waypoints", waypoints: kWaypoints });
    await feed.send({ cmd: "history", credits: kStoredCredits, hourly: kHourly });
    await feed.send({ cmd: "trades", trades: kStoredTrades, shipTotals: kShipTotals });
    await feed.send({ cmd: "routes", routes: kRoutes });
    await feed.send({ cmd: "learner", ...kLearner });
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
    page.setDefaultTimeout(15000);
  });

  after(async () => {
    await browser?.close();
    await feed?.stop();
  });

  it("renders the fleet table from the snapshot", async (t) => {
    await page.goto(feed.url);
    assert.equal(await page.title(), "Halcyra Dashboard");
    await page.locator('tr[data-ship="HALCYRA-2"]').waitFor();
    await bannerGone(page);

    // Time from the start of navigation to the first ship rows on screen.
    const ms = await page.evaluate(() => performance.getEntriesByName("halcyra:first-fleet-table")[0]?.startTime);
    assert.ok(typeof ms === "number", "the page marks its first fleet table");
    t.diagnostic(`first fleet table after ${ms.toFixed(0)} ms`);

    assert.deepEqual(await page.$$eval("#fleet th", (ths) => ths.map((th) => th.textContent)), ["SHIP", "ROLE", "LOCATION", "FUEL", "CARGO", "ACTION"]);
    assert.deepEqual(await shipRow(page, "HALCYRA-1"), ["HALCYRA-1", "COMMAND", "X1-QA7-A1", "300/400", "12/40", "IDLE"]);
    assert.deepEqual(await shipRow(page, "HALCYRA-2"), ["HALCYRA-2", "TRADER", "X1-QA7-B2", "15/100", "0/60", "NAVIGATING"]);
    // Below a fifth of the tank is flagged; a busy ship's action is marked active.
    assert.equal(await page.locator('tr[data-ship="HALCYRA-2"] td.low').count(), 1);
    assert.equal(await page.locator('tr[data-ship="HALCYRA-1"] td.low').count(), 0);
    assert.equal(await page.locator('tr[data-ship="HALCYRA-2"] .state.active').count(), 1);
    assert.equal(await page.locator('tr[data-ship="HALCYRA-1"] .state.active').count(), 0);

    // The credits chart opens with the stored day, before any live update.
    await until(page, () => document.querySelector("#credits .chart")?.dataset.points === "145");
    assert.equal(await text(page, "#credits .headline"), "905k");
    assert.equal(await page.locator("#credits .empty").count(), 0);
    assert.equal(await text(page, "[data-testid=trade-summary]"), "Last 24h: 8 trades, bought 20,000, sold 22,500, profit +2,500");

    // No live event has come yet, and still the page shows the lanes being worked and
    // the learner as they stand.
    await until(page, () => document.querySelectorAll("#routes tbody tr").length === 1);
    assert.deepEqual(
      await page.$$eval("#routes tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.trim()))),
      [["X1-QA7-A1", "X1-QA7-B2", "COPPER", "+22 cr/unit", "HALCYRA-1, HALCYRA-2"]],
    );
    await until(page, () => document.querySelector('#rl [data-stat="Episode Count"]')?.textContent === "Episode 20");
    assert.deepEqual(
      await page.$$eval("#rl .stat-value", (els) => els.map((e) => e.textContent)),
      ["0.134", "Episode 20", "+8.25", "13% exploring"],
    );
    assert.deepEqual(await page.$$eval("#rl tbody tr", (trs) => trs.map((tr) => tr.dataset.episode)), ["20"]);
    await screenshot(page, "fleet-from-snapshot");
  });

  it("updates a ship's row on ship_location, ship_action and cargo_update", async () => {
    await feed.send({ cmd: "await_subscriber" });
    await feed.event("ship_location", { waypoint: "X1-QA7-C3", fuel: 90, fuel_capacity: 100 }, "HALCYRA-2");
    await feed.event("ship_action", { state: "ACTING", arrival_time: "", cooldown_expiry: "2026-01-01T00:01:10Z", nav_status: "DOCKED" }, "HALCYRA-1");
    await feed.event("cargo_update", { cargo_units: 40, cargo_capacity: 40, inventory: [{ symbol: "IRON_ORE", units: 40 }] }, "HALCYRA-1");
    // The other form of the event changes nothing shown.
    await feed.event("cargo_update", { cargo_full: true }, "HALCYRA-1");
    // A ship the page has not seen yet joins the table.
    await feed.event("ship_location", { waypoint: "X1-QA7-D4", fuel: 0, fuel_capacity: 0 }, "HALCYRA-3");

    await page.locator('tr[data-ship="HALCYRA-3"]').waitFor();
    await until(page, () => document.querySelector('tr[data-ship="HALCYRA-1"] [data-col=cargo]')?.textContent === "40/40");
    assert.deepEqual(await shipRow(page, "HALCYRA-1"), ["HALCYRA-1", "COMMAND", "X1-QA7-A1", "300/400", "40/40", "ACTING"]);
    assert.deepEqual(await shipRow(page, "HALCYRA-2"), ["HALCYRA-2", "TRADER", "X1-QA7-C3", "90/100", "0/60", "NAVIGATING"]);
    assert.deepEqual(await shipRow(page, "HALCYRA-3"), ["HALCYRA-3", "—", "X1-QA7-D4", "0/0", "0/0", "IN_TRANSIT"]);
    assert.equal(await page.locator('tr[data-ship="HALCYRA-1"] .state.active').count(), 1);
    assert.equal(await page.locator('tr[data-ship="HALCYRA-2"] td.low').count(), 0);
    await screenshot(page, "fleet-updated");
  });

  it("extends the stored credits with credits_update", async () => {
    for (const credits of [150_000, 420_000, 1_260_000]) {
      await feed.event("credits_update", { credits }, "HALCYRA-1");
    }
    await page.locator("#credits canvas").waitFor();
    await until(page, () => document.querySelector("#credits .headline")?.textContent === "1.3M");
    // The live points follow the stored ones on the chart.
    assert.equal(await page.$eval("#credits .chart", (el) => el.dataset.points), String(kStoredCredits.length + 3));
    assert.equal(await page.locator("#credits .empty").count(), 0);
    // The line is really drawn: the chart's canvas holds coloured pixels.
    const painted = await page.$eval("#credits canvas", (canvas) => {
      const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      let n = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;
      return n;
    });
    assert.ok(painted > 500, `the chart painted ${painted} pixels`);
    assert.equal((await page.locator("#credits .chart").boundingBox()).height, 300);
    await screenshot(page, "credits-chart");
  });

  it("shows an rl_episode in RL Internals", async () => {
    await feed.event("rl_episode", { route_key: "X1-QA7-A1>X1-QA7-B2:IRON_ORE", reward: -3.5, epsilon: 0.3, was_exploit: false, q_delta: -0.35 });
    await feed.event("rl_episode", { route_key: "X1-QA7-E5>X1-QA7-A1:FUEL", reward: 12.5, epsilon: 0.254, was_exploit: true, q_delta: 1.25 });
    await until(page, () => document.querySelectorAll("#rl tbody tr").length === 3);
    // They count on from the episodes the page loaded.
    assert.deepEqual(
      await page.$$eval("#rl .stat-value", (els) => els.map((e) => e.textContent)),
      ["0.254", "Episode 22", "+12.50", "25% exploring"],
    );
    const rows = await page.$$eval("#rl tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.trim())));
    assert.deepEqual(rows, [
      ["#22", "X1-QA7-E5>X1-QA7-A1:FUEL", "exploit", "+12.50", "+1.25", "0.254"],
      ["#21", "X1-QA7-A1>X1-QA7-B2:IRON_ORE", "explore", "-3.50", "-0.35", "0.300"],
      ["#20", "X1-QA7-A1>X1-QA7-B2:COPPER", "exploit", "+8.25", "+0.80", "0.136"],
    ]);
    await screenshot(page, "rl-internals");
  });

  it("fills Trade Routes from a route_update and draws the routes on the map", async () => {
    await feed.event("route_update", {
      routes: [
        { from: "X1-QA7-A1", to: "X1-QA7-B2", good: "IRON_ORE", margin: 15, ships: ["QA-1", "QA-2"] },
        { from: "X1-QA7-E5", to: "X1-QA7-A1", good: "FUEL", margin: -2 },
        { from: "X1-QA7-B2", to: "X1-QA7-E5", good: "ELECTRONICS", margin: 48 },
      ],
    });
    await until(page, () => document.querySelectorAll("#routes tbody tr").length === 3);
    const rows = await page.$$eval("#routes tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.trim())));
    assert.deepEqual(rows, [
      ["X1-QA7-B2", "X1-QA7-E5", "ELECTRONICS", "+48 cr/unit", "0"],
      ["X1-QA7-A1", "X1-QA7-B2", "IRON_ORE", "+15 cr/unit", "QA-1, QA-2"],
      ["X1-QA7-E5", "X1-QA7-A1", "FUEL", "-2 cr/unit", "0"],
    ]);
    assert.equal(await page.locator("#routes td.neg").count(), 1);
    // New routes are highlighted, and the highlight wears off.
    assert.equal(await page.locator("#routes tr.flash").count(), 3);

    // A single route replaces its match; only that one lights up again.
    await page.waitForTimeout(1600);
    await feed.event("route_update", { from: "X1-QA7-E5", to: "X1-QA7-A1", good: "FUEL", margin: 60 });
    await until(page, () => document.querySelector("#routes tbody tr td:nth-child(4)")?.textContent === "+60 cr/unit");
    assert.equal(await page.locator("#routes tbody tr").count(), 3);
    assert.equal(await page.locator("#routes tr.flash").count(), 1);

    // One moving dashed line per route, between the two waypoints.
    const line = page.locator('#map line[data-route="X1-QA7-A1|X1-QA7-B2|IRON_ORE"]');
    await line.waitFor();
    assert.equal(await page.locator("#map line.route-line").count(), 3);
    // It runs from the buy waypoint to the sell waypoint, stopping just short of each.
    const centre = async (symbol) =>
      (await page.locator(`#map [data-waypoint="${symbol}"]`).getAttribute("transform")).match(/[-\d.]+/g).map(Number);
    const ends = await line.evaluate((el) => ["x1", "y1", "x2", "y2"].map((k) => Number(el.getAttribute(k))));
    const [ax, ay] = await centre("X1-QA7-A1");
    const [bx, by] = await centre("X1-QA7-B2");
    assert.ok(Math.hypot(ends[0] - ax, ends[1] - ay) < 20, `line starts at ${ends} near ${ax},${ay}`);
    assert.ok(Math.hypot(ends[2] - bx, ends[3] - by) < 20, `line ends at ${ends} near ${bx},${by}`);
    const style = await line.evaluate((el) => {
      const s = getComputedStyle(el);
      return { dash: s.strokeDasharray, animation: s.animationName };
    });
    assert.notEqual(style.dash, "none");
    assert.equal(style.animation, "march");
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.equal(await line.evaluate((el) => getComputedStyle(el).animationName), "none");
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await screenshot(page, "trade-routes-and-map");
  });

  it("draws every waypoint by type, marketplaces larger, with tooltip and legend", async () => {
    assert.equal(await page.locator("#map g.wp").count(), kWaypoints.length);
    const dots = await page.$$eval("#map g.wp", (gs) =>
      gs.map((g) => ({
        symbol: g.dataset.waypoint,
        r: Number(g.querySelector(".dot").getAttribute("r")),
        fill: g.querySelector(".dot").getAttribute("fill"),
        halo: g.querySelector(".halo") !== null,
      })),
    );
    const market = dots.find((d) => d.symbol === "X1-QA7-A1");
    const plain = dots.find((d) => d.symbol === "X1-QA7-C3");
    assert.ok(market.r > plain.r && market.halo && !plain.halo);
    assert.equal(new Set(dots.filter((d) => d.symbol !== "X1-QA7-F6").map((d) => d.fill)).size, 6, "one colour per type");
    assert.equal(dots.find((d) => d.symbol === "X1-QA7-F6").fill, "#6b7280", "unknown types are neutral");

    assert.deepEqual(await page.$$eval("#map .legend li", (lis) => lis.map((li) => li.textContent)), [
      "PLANET", "MOON", "ASTEROID", "GAS_GIANT", "ORBITAL_STATION", "JUMP_GATE", "FUEL_STATION", "ASTEROID_BASE", "ENGINEERED_ASTEROID",
    ]);

    await page.locator('#map [data-waypoint="X1-QA7-B2"] .dot').hover();
    await page.locator("#map .tooltip").waitFor();
    assert.equal(await text(page, "#map .tooltip"), "X1-QA7-B2\nORBITAL_STATION\nMarketplace");
    await page.locator('#map [data-waypoint="X1-QA7-C3"] .dot').hover();
    await until(page, () => document.querySelector("#map .tooltip")?.innerText === "X1-QA7-C3\nASTEROID");
    await screenshot(page, "map-tooltip");
  });

  it("zooms between 100 % and 500 % with the buttons and the wheel, and pans by dragging", async () => {
    const zoom = () => text(page, "[data-testid=zoom]");
    const plus = page.getByRole("button", { name: "Zoom in" });
    const minus = page.getByRole("button", { name: "Zoom out" });
    assert.equal(await zoom(), "100%");
    assert.ok(await minus.isDisabled());
    await plus.click();
    assert.equal(await zoom(), "130%");
    for (let i = 0; i < 8; i++) if (await plus.isEnabled()) await plus.click();
    assert.equal(await zoom(), "500%");
    assert.ok(await plus.isDisabled());
    await minus.click();
    assert.equal(await zoom(), "385%");

    const where = () => page.locator('#map [data-waypoint="X1-QA7-A1"]').getAttribute("transform");
    const before = await where();
    const box = await page.locator("#map svg.map").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 60, box.y + box.height / 2 + 30, { steps: 4 });
    await page.mouse.up();
    assert.notEqual(await where(), before, "dragging moves the plot");
    await screenshot(page, "map-zoomed");

    await page.getByRole("button", { name: "Reset" }).click();
    assert.equal(await zoom(), "100%");

    // The wheel zooms about the pointer: the waypoint under it stays put while the
    // others spread out, and zooming back out restores the view.
    const at = async (symbol) =>
      (await page.locator(`#map [data-waypoint="${symbol}"]`).getAttribute("transform")).match(/[-\d.]+/g).map(Number);
    const near = (p, q, limit = 0.5) => Math.hypot(p[0] - q[0], p[1] - q[1]) < limit;
    const [b0, e0] = [await at("X1-QA7-B2"), await at("X1-QA7-E5")];
    // The pointer goes to the waypoint's own centre, taken from its drawing position
    // (a dot's box can sit a fraction of a pixel off it, which zooming magnifies).
    const plot = await page.locator("#map svg.map").boundingBox();
    const perUnit = plot.width / 1000;
    await page.mouse.move(plot.x + b0[0] * perUnit, plot.y + b0[1] * perUnit);
    await page.mouse.wheel(0, -120);
    await until(page, () => document.querySelector("[data-testid=zoom]")?.textContent === "130%");
    const b1 = await at("X1-QA7-B2");
    // Within about a pixel: the pointer's position is whole pixels, the plot's edge is not.
    assert.ok(near(b1, b0, 1.5), `the waypoint under the pointer stays put: ${b0} then ${b1}`);
    assert.ok(!near(await at("X1-QA7-E5"), e0), "the others move");
    await page.mouse.wheel(0, 120);
    await until(page, () => document.querySelector("[data-testid=zoom]")?.textContent === "100%");
    assert.ok(near(await at("X1-QA7-E5"), e0), "zooming back out restores the view");
  });

  it("lists the stored trades and ship totals in the Ledger and adds live trades on top", async () => {
    const rows = () => page.$$eval("#ledger .ledger-trades tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.trim())));
    const totals = () => page.$$eval("#ledger .ledger-totals tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.trim())));
    assert.equal(await text(page, "#ledger-title"), "Ledger");
    assert.deepEqual(await page.$$eval("#ledger .ledger-trades th", (ths) => ths.map((th) => th.textContent)), [
      "TIME", "SHIP", "WAYPOINT", "GOOD", "TYPE", "UNITS", "PRICE/UNIT", "TOTAL",
    ]);
    const stored = await rows();
    assert.equal(stored.length, 3);
    assert.deepEqual(stored[0].slice(1), ["HALCYRA-2", "X1-QA7-B2", "IRON_ORE", "SELL", "40", "88", "+3,520"]);
    assert.deepEqual(stored[1].slice(1), ["HALCYRA-1", "X1-QA7-A1", "FUEL", "BUY", "20", "70", "-1,400"]);
    assert.deepEqual(await totals(), [
      ["HALCYRA-1", "1,400", "0", "-1,400", "1"],
      ["HALCYRA-2", "1,240", "3,520", "+2,280", "2"],
    ]);

    // Live trades go on top, at the ship's current waypoint, and into the totals.
    await feed.event("trade_buy", { good: "COPPER", units: 25, total_cost: 1000 }, "HALCYRA-1");
    await feed.event("trade_sell", { good: "COPPER", units: 25, total_revenue: 2350 }, "HALCYRA-1");
    await until(page, () => document.querySelectorAll("#ledger .ledger-trades tbody tr").length === 5);
    const live = await rows();
    assert.deepEqual(live[0].slice(1), ["HALCYRA-1", "X1-QA7-A1", "COPPER", "SELL", "25", "94", "+2,350"]);
    assert.deepEqual(live[1].slice(1), ["HALCYRA-1", "X1-QA7-A1", "COPPER", "BUY", "25", "40", "-1,000"]);
    assert.deepEqual((await totals())[0], ["HALCYRA-1", "2,400", "2,350", "-50", "3"]);
    await screenshot(page, "ledger");
  });

  it("a ship's link in the fleet table shows its trades in the Ledger", async () => {
    const ledgerTop = () => page.$eval("#ledger", (el) => el.getBoundingClientRect().top);
    const link = page.locator('tr[data-ship="HALCYRA-2"] a.ship-link');
    await link.scrollIntoViewIfNeeded();
    assert.ok((await ledgerTop()) > 1000, "the Ledger starts out of view, below the fleet");
    await link.click();
    await page.locator("[data-testid=ledger-filter]").waitFor();
    assert.match(await text(page, "[data-testid=ledger-filter]"), /HALCYRA-2/);
    assert.deepEqual(
      await page.$$eval("#ledger .ledger-trades tbody tr", (trs) => trs.map((tr) => tr.dataset.tradeShip)),
      ["HALCYRA-2", "HALCYRA-2"],
    );
    assert.equal(await page.locator('#ledger tr.selected[data-total-ship="HALCYRA-2"]').count(), 1);
    // The Ledger is brought into view (as far up as the page can scroll).
    const top = await ledgerTop();
    assert.ok(top >= -1 && top < 800, `the Ledger's top is at ${top}px`);
    await screenshot(page, "ledger-one-ship");

    await page.getByRole("button", { name: "All ships" }).click();
    await until(page, () => document.querySelectorAll("#ledger .ledger-trades tbody tr").length === 5);
    assert.equal(await page.locator("[data-testid=ledger-filter]").count(), 0);
  });

  it("shows the live log newest first, WARN and ERROR lines standing out, markup as text", async () => {
    const rows = () =>
      page.$$eval("#logs tbody tr", (trs) => trs.map((tr) => [tr.dataset.logLevel, tr.dataset.logShip, tr.querySelector(".msg").textContent]));
    const markup = '<img src="x" onerror="window.__pwned = 1"><b>cargo</b> & more';
    await feed.event("log", { level: "INFO", msg: "state transition", ship_id: "HALCYRA-1", from: "IDLE", to: "ACTING", calls: 12 }, "HALCYRA-1");
    await feed.event("log", { level: "WARN", msg: "sell refused, selling all", ship_id: "HALCYRA-2", good: "IRON_ORE" }, "HALCYRA-2");
    await feed.event("log", { level: "ERROR", msg: markup, ship_id: "HALCYRA-1" }, "HALCYRA-1");
    await until(page, () => document.querySelectorAll("#logs tbody tr").length === 3);
    assert.deepEqual(await rows(), [
      ["ERROR", "HALCYRA-1", markup],
      ["WARN", "HALCYRA-2", "sell refused, selling all"],
      ["INFO", "HALCYRA-1", "state transition"],
    ]);
    // The message's markup is shown, not run or drawn.
    assert.equal(await page.locator("#logs img, #logs b").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // The attributes follow the message (the stream lists them by key).
    assert.match(await text(page, '#logs tr[data-log-level="INFO"] .log-msg'), /^state transition\s+calls=12\s+from=IDLE\s+to=ACTING$/);
    // WARN and ERROR rows are tinted; an INFO row is not.
    const tint = (level) => page.$eval(`#logs tr[data-log-level="${level}"]`, (tr) => getComputedStyle(tr).backgroundColor);
    assert.equal(await tint("INFO"), "rgba(0, 0, 0, 0)");
    assert.notEqual(await tint("WARN"), "rgba(0, 0, 0, 0)");
    assert.notEqual(await tint("ERROR"), await tint("WARN"));
    await screenshot(page, "log-view");

    // A ship's log button in the fleet table shows that ship's lines only.
    await page.getByRole("button", { name: "Log of HALCYRA-2" }).click();
    await until(page, () => document.querySelectorAll("#logs tbody tr").length === 1);
    assert.deepEqual(await rows(), [["WARN", "HALCYRA-2", "sell refused, selling all"]]);
    assert.equal(await page.getByLabel("Ship").inputValue(), "HALCYRA-2");
    await screenshot(page, "log-view-one-ship");
    await page.getByLabel("Ship").selectOption("");

    // The level and the text filter the lines too.
    await page.getByLabel("Level").selectOption("WARN");
    await until(page, () => document.querySelectorAll("#logs tbody tr").length === 2);
    await page.getByLabel("Level").selectOption("");
    await page.getByLabel("Search the log").fill("acting");
    await until(page, () => document.querySelectorAll("#logs tbody tr").length === 1);
    assert.deepEqual((await rows())[0], ["INFO", "HALCYRA-1", "state transition"]);
    await page.getByLabel("Search the log").fill("");

    // Paused, the view holds still and counts what arrives; resumed, it shows it.
    await page.getByRole("button", { name: "Pause" }).click();
    await feed.event("log", { level: "INFO", msg: "ship docked", ship_id: "HALCYRA-2" }, "HALCYRA-2");
    await until(page, () => document.querySelector("[data-testid=log-count]")?.textContent === "paused, 1 new line");
    assert.equal(await page.locator("#logs tbody tr").count(), 3);
    await page.getByRole("button", { name: "Resume" }).click();
    await until(page, () => document.querySelectorAll("#logs tbody tr").length === 4);
    assert.equal((await rows())[0][2], "ship docked");
  });

  it("reports a lost feed and recovers when the server returns", async () => {
    const port = feed.port;
    await feed.kill();
    await bannerShows(page, "Live feed disconnected. Retrying...");
    await screenshot(page, "feed-lost");

    feed = await Feed.start(port);
    await feed.send({ cmd: "fleet", ships: [{ ...kShips[0], status: "COOLDOWN" }] });
    await feed.send({ cmd: "waypoints", waypoints: kWaypoints });
    await bannerGone(page);
    // The new stream's snapshot replaces the list the page had.
    await until(page, () => document.querySelectorAll("#fleet tbody tr").length === 1);
    assert.deepEqual(await shipRow(page, "HALCYRA-1"), ["HALCYRA-1", "COMMAND", "X1-QA7-A1", "300/400", "12/40", "COOLDOWN"]);
    // And live events flow again.
    await feed.send({ cmd: "await_subscriber" });
    await feed.event("ship_action", { state: "NAVIGATING", arrival_time: "", cooldown_expiry: "", nav_status: "IN_TRANSIT" }, "HALCYRA-1");
    await until(page, () => document.querySelector('tr[data-ship="HALCYRA-1"] [data-col=action]')?.innerText.trim() === "NAVIGATING");
    await screenshot(page, "feed-recovered");
  });

  it("fits a phone and says it is connecting before the feed opens", async (t) => {
    const phone = await browser.newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    // Hold the event stream back, so the page is caught before it connects.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    try {
      await phone.route("**/api/events", async (route) => {
        await held;
        await route.abort().catch(() => {}); // the page may be gone by then
      });
      await phone.goto(feed.url);
      await bannerShows(phone, "Connecting to live feed...");
      // The fleet comes from "/api/state" alone here, the stream being held back.
      await phone.locator('tr[data-ship="HALCYRA-1"]').waitFor();
      const ms = await phone.evaluate(() => performance.getEntriesByName("halcyra:first-fleet-table")[0]?.startTime);
      t.diagnostic(`first fleet table after ${ms.toFixed(0)} ms (browser already running)`);

      // The page itself never scrolls sideways; a wide table scrolls inside its card.
      const widths = await phone.evaluate(() => ({
        page: document.documentElement.scrollWidth,
        view: window.innerWidth,
        table: document.querySelector("#fleet .table-scroll").scrollWidth,
        card: document.querySelector("#fleet .table-scroll").clientWidth,
      }));
      assert.ok(widths.page <= widths.view, `page ${widths.page}px wide in a ${widths.view}px window`);
      assert.ok(widths.table > widths.card, "the fleet table scrolls within its card");
      const map = await phone.locator("#map svg.map").boundingBox();
      assert.ok(map.width <= 390 && Math.abs(map.width - map.height) < 1, "the map stays square and on screen");
      await screenshot(phone, "phone");
    } finally {
      release();
      await phone.close();
    }
  });
});
