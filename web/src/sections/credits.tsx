import { useEffect, useRef } from "preact/hooks";
import uPlot from "uplot";
import { Section } from "../section";
import { compactCredits, fullCredits, signedCredits } from "../format";
import type { CreditPoint, HourTotal } from "../model";

const kChartHeight = 300;

function chartData(points: CreditPoint[]): uPlot.AlignedData {
  return [points.map((p) => p.time / 1000), points.map((p) => p.credits)];
}

function options(width: number): uPlot.Options {
  const axis = {
    stroke: "#8a97b8",
    grid: { stroke: "rgba(138,151,184,0.12)", width: 1 },
    ticks: { stroke: "rgba(138,151,184,0.2)", width: 1 },
    font: "12px system-ui, sans-serif",
  };
  return {
    width,
    height: kChartHeight,
    legend: { show: false },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: true } },
    axes: [
      axis,
      { ...axis, size: 56, values: (_u, ticks) => ticks.map(compactCredits) },
    ],
    series: [
      {},
      {
        label: "Credits",
        stroke: "#4fd1c5",
        width: 2,
        fill: "rgba(79,209,197,0.12)",
        points: { show: (u) => u.data[0].length < 40, size: 5, fill: "#4fd1c5" },
      },
    ],
  };
}

// The chart lives outside Preact's tree: uPlot owns its canvas, and we only hand it
// new data and sizes.
function Chart({ points }: { points: CreditPoint[] }) {
  const holder = useRef<HTMLDivElement>(null);
  const chart = useRef<uPlot | null>(null);

  useEffect(() => {
    const el = holder.current!;
    chart.current = new uPlot(options(el.clientWidth || 600), chartData(points), el);
    const resize = new ResizeObserver(() => {
      chart.current?.setSize({ width: el.clientWidth, height: kChartHeight });
    });
    resize.observe(el);
    return () => {
      resize.disconnect();
      chart.current?.destroy();
      chart.current = null;
    };
  }, []);

  useEffect(() => {
    chart.current?.setData(chartData(points));
  }, [points]);

  return <div class="chart" ref={holder} data-points={points.length} style={{ height: `${kChartHeight}px` }} />;
}

// The stored window's trading, summed over its hours.
function TradeSummary({ hourly }: { hourly: HourTotal[] }) {
  const sum = hourly.reduce(
    (acc, h) => ({ purchases: acc.purchases + h.purchases, sales: acc.sales + h.sales, trades: acc.trades + h.trades }),
    { purchases: 0, sales: 0, trades: 0 },
  );
  const profit = sum.sales - sum.purchases;
  return (
    <p class="trade-summary muted" data-testid="trade-summary">
      Last 24h: {sum.trades} trades, bought {fullCredits(sum.purchases)}, sold {fullCredits(sum.sales)}, profit{" "}
      <span class={profit < 0 ? "neg" : "pos"}>{signedCredits(profit)}</span>
    </p>
  );
}

export function CreditsTrend({ points, hourly }: { points: CreditPoint[]; hourly: HourTotal[] }) {
  const last = points.length > 0 ? points[points.length - 1] : null;
  return (
    <Section
      id="credits"
      title="Credits Trend"
      icon="chart"
      aside={last ? <span class="headline" title={`${fullCredits(last.credits)} credits`}>{compactCredits(last.credits)}</span> : undefined}
    >
      {last ? (
        <Chart points={points} />
      ) : (
        <div class="empty chart-empty">
          <p>Waiting for credit data...</p>
        </div>
      )}
      {hourly.length > 0 && <TradeSummary hourly={hourly} />}
    </Section>
  );
}
