// Number texts shared by the sections.

// Credits on the chart's axis: "1.2M" from a million up, whole thousands ("35k") from
// a thousand up, plain digits below.
export function compactCredits(value: number): string {
  const size = Math.abs(value);
  if (size >= 1_000_000) return `${(value / 1_000_000).toFixed(1)}M`;
  if (size >= 1_000) return `${Math.round(value / 1_000)}k`;
  return String(Math.round(value));
}

// Credits in full with thousands separators, for the chart's headline.
export function fullCredits(value: number): string {
  return Math.round(value).toLocaleString("en-US");
}

// "+1.25" / "-0.40": rewards and Q changes. A value that rounds to zero reads "+0.00",
// never "-0.00".
export function signed2(value: number): string {
  const text = value.toFixed(2);
  if (Number(text) === 0) return "+0.00";
  return value > 0 ? `+${text}` : text;
}

// "+12" / "-3": trade margins per unit.
export function signedInt(value: number): string {
  const whole = Math.round(value);
  return whole < 0 ? String(whole) : `+${whole}`;
}

export function fixed3(value: number): string {
  return value.toFixed(3);
}

// The exploration rate as "37% exploring".
export function exploring(epsilon: number): string {
  return `${Math.round(epsilon * 100)}% exploring`;
}

// "current/capacity", and whether the tank is low: below a fifth of a known capacity.
export function fuelText(current: number, capacity: number): { text: string; low: boolean } {
  return { text: `${current}/${capacity}`, low: capacity > 0 && current < capacity * 0.2 };
}

// "1 ship", "3 ships".
export function plural(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? "" : "s"}`;
}

// "+1,250" / "-300": a profit in full credits; zero reads "0".
export function signedCredits(value: number): string {
  const whole = Math.round(value);
  if (whole === 0) return "0";
  return (whole > 0 ? "+" : "-") + fullCredits(Math.abs(whole));
}

// A trade's time as "HH:MM:SS" in UTC, with the date in front ("03-01 14:05:09") when
// it is not the day of `today` (ms; now by default).
export function tradeTime(ms: number, today: number = Date.now()): string {
  const iso = new Date(ms).toISOString(); // "2026-03-01T14:05:09.000Z"
  const clock = iso.slice(11, 19);
  return iso.slice(0, 10) === new Date(today).toISOString().slice(0, 10) ? clock : `${iso.slice(5, 10)} ${clock}`;
}
