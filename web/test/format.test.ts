import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { compactCredits, exploring, fixed3, fuelText, signed2, signedCredits, signedInt, tradeTime } from "../src/format.js";

describe("number texts", () => {
  const table: [string, (v: number) => string, number, string][] = [
    ["credits below a thousand", compactCredits, 999, "999"],
    ["credits at a thousand", compactCredits, 1000, "1k"],
    ["credits in thousands", compactCredits, 35_400, "35k"],
    ["credits rounded to the nearest thousand", compactCredits, 35_600, "36k"],
    ["credits at a million", compactCredits, 1_000_000, "1.0M"],
    ["credits in millions", compactCredits, 1_249_000, "1.2M"],
    ["credits beyond 2^31", compactCredits, 3_000_000_000, "3000.0M"],
    ["reward positive", signed2, 1.254, "+1.25"],
    ["reward negative", signed2, -0.4, "-0.40"],
    ["reward zero", signed2, 0, "+0.00"],
    ["reward rounding to zero from below", signed2, -0.001, "+0.00"],
    ["profit positive", signedCredits, 1250.4, "+1,250"],
    ["profit negative", signedCredits, -300, "-300"],
    ["profit zero", signedCredits, -0.2, "0"],
    ["margin positive", signedInt, 12, "+12"],
    ["margin negative", signedInt, -3, "-3"],
    ["epsilon", fixed3, 0.15, "0.150"],
    ["exploration", exploring, 0.156, "16% exploring"],
    ["no exploration yet", exploring, 0, "0% exploring"],
  ];
  for (const [name, f, input, want] of table) {
    it(`${name}: ${input} -> ${want}`, () => assert.equal(f(input), want));
  }
});

describe("fuel", () => {
  const table: [number, number, string, boolean][] = [
    [19, 100, "19/100", true],
    [20, 100, "20/100", false],
    [0, 0, "0/0", false], // probes carry no tank: never flagged
    [0, 1, "0/1", true],
  ];
  for (const [current, capacity, text, low] of table) {
    it(`${current}/${capacity} is ${low ? "" : "not "}low`, () => {
      assert.deepEqual(fuelText(current, capacity), { text, low });
    });
  }
});

describe("trade times", () => {
  const today = Date.parse("2026-03-01T20:00:00Z");
  it("shows the clock alone on the same UTC day and the date before it otherwise", () => {
    assert.equal(tradeTime(Date.parse("2026-03-01T14:05:09.250Z"), today), "14:05:09");
    assert.equal(tradeTime(Date.parse("2026-02-28T23:59:59Z"), today), "02-28 23:59:59");
  });
});
