import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { kHomeView, kPlotMargin, kPlotSize, project, squareFrame, View, zoomAbout, zoomIn, zoomOut, zoomPercent } from "../src/mapscale.js";

describe("square plot", () => {
  it("widens the shorter axis about its middle so both spans are equal", () => {
    // 200 across, 40 down: the vertical span grows to 200, centred on y = 20.
    const f = squareFrame([{ x: -100, y: 0 }, { x: 100, y: 40 }, { x: 0, y: 20 }]);
    assert.deepEqual(f, { minX: -100, minY: -80, span: 200 });
    const top = project(f, -100, -80);
    const bottom = project(f, 100, 120);
    assert.deepEqual([top.px, top.py], [kPlotMargin, kPlotMargin]);
    assert.deepEqual([bottom.px, bottom.py], [kPlotSize - kPlotMargin, kPlotSize - kPlotMargin]);
    // The middle of the points lands in the middle of the plot on both axes.
    const mid = project(f, 0, 20);
    assert.deepEqual([mid.px, mid.py], [kPlotSize / 2, kPlotSize / 2]);
  });

  it("keeps equal scales when the tall axis is the longer one", () => {
    const f = squareFrame([{ x: 5, y: -50 }, { x: 15, y: 50 }]);
    assert.deepEqual(f, { minX: -40, minY: -50, span: 100 });
  });

  it("places a lone waypoint in the middle without dividing by zero", () => {
    const f = squareFrame([{ x: 7, y: 7 }]);
    const p = project(f, 7, 7);
    assert.deepEqual([p.px, p.py], [kPlotSize / 2, kPlotSize / 2]);
  });
});

describe("zoom", () => {
  it("steps by 1.3 and stays between 100 % and 500 %", () => {
    let z = 1;
    const seen: string[] = [];
    for (let i = 0; i < 8; i++) seen.push(zoomPercent((z = zoomIn(z))));
    assert.deepEqual(seen, ["130%", "169%", "220%", "286%", "371%", "483%", "500%", "500%"]);
    for (let i = 0; i < 10; i++) z = zoomOut(z);
    assert.equal(zoomPercent(z), "100%");
    assert.equal(zoomOut(1), 1);
  });
});

describe("zooming about a point", () => {
  const c = kPlotSize / 2;
  const onScreen = (v: View, p: { x: number; y: number }) => ({ x: c + (p.x - c) * v.zoom + v.x, y: c + (p.y - c) * v.zoom + v.y });

  it("keeps the plot point under the anchor where it is", () => {
    const start: View = { zoom: 1.3, x: 40, y: -25 };
    const anchor = { x: 720, y: 180 };
    // The plot point now shown at the anchor.
    const p = { x: c + (anchor.x - c - start.x) / start.zoom, y: c + (anchor.y - c - start.y) / start.zoom };
    const next = zoomAbout(start, zoomIn(start.zoom), anchor);
    assert.equal(next.zoom, zoomIn(1.3));
    const seen = onScreen(next, p);
    assert.ok(Math.abs(seen.x - anchor.x) < 1e-9 && Math.abs(seen.y - anchor.y) < 1e-9, JSON.stringify(seen));
  });

  it("zooming back out about the same point returns to the same view", () => {
    const anchor = { x: 100, y: 900 };
    const there = zoomAbout(kHomeView, zoomIn(1), anchor);
    const back = zoomAbout(there, zoomOut(there.zoom), anchor);
    assert.ok(Math.abs(back.zoom - 1) < 1e-12 && Math.abs(back.x) < 1e-9 && Math.abs(back.y) < 1e-9, JSON.stringify(back));
  });

  it("stops at the bounds without moving the view", () => {
    const atMax: View = { zoom: 5, x: 12, y: 34 };
    assert.deepEqual(zoomAbout(atMax, zoomIn(5), { x: 0, y: 0 }), atMax);
  });
});
