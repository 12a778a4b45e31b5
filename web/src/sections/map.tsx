import { useMemo, useRef, useState } from "preact/hooks";
import type { TargetedPointerEvent, TargetedWheelEvent } from "preact";
import { Section } from "../section";
import {
  kHomeView,
  kMaxZoom,
  kMinZoom,
  kPlotSize,
  project,
  squareFrame,
  View,
  zoomAbout,
  zoomIn,
  zoomOut,
  zoomPercent,
} from "../mapscale";
import type { Route, Waypoint } from "../model";

// Colours of the waypoint types the legend names; anything else is drawn neutral.
export const kTypeColours: [string, string][] = [
  ["PLANET", "#4f9dff"],
  ["MOON", "#c3cbe0"],
  ["ASTEROID", "#b08358"],
  ["GAS_GIANT", "#f2a65a"],
  ["ORBITAL_STATION", "#a78bfa"],
  ["JUMP_GATE", "#ff5c8a"],
  ["FUEL_STATION", "#f6e05e"],
  ["ASTEROID_BASE", "#68d391"],
  ["ENGINEERED_ASTEROID", "#38d4c8"],
];
const kColourByType = new Map(kTypeColours);
const kOtherColour = "#6b7280";

function colourOf(type: string): string {
  return kColourByType.get(type) ?? kOtherColour;
}

function shortName(symbol: string): string {
  const i = symbol.lastIndexOf("-");
  return i < 0 ? symbol : symbol.slice(i + 1);
}

interface Placed {
  wp: Waypoint;
  px: number;
  py: number;
}

const kCentre = kPlotSize / 2;
const kRouteGap = 16; // drawing units between a route's ends and the dots

export function SystemMap({ waypoints, routes }: { waypoints: Waypoint[]; routes: Route[] }) {
  const [viewState, setView] = useState<View>(kHomeView);
  const zoom = viewState.zoom;
  const [hovered, setHovered] = useState<string | null>(null);
  const drag = useRef<{ id: number; x: number; y: number } | null>(null);
  const [dragging, setDragging] = useState(false);
  const svg = useRef<SVGSVGElement>(null);

  const placed = useMemo(() => {
    const frame = squareFrame(waypoints);
    return waypoints.map((wp) => ({ wp, ...project(frame, wp.x, wp.y) }));
  }, [waypoints]);
  const bySymbol = useMemo(() => new Map(placed.map((p) => [p.wp.symbol, p])), [placed]);

  const view = (p: { px: number; py: number }) => ({
    x: kCentre + (p.px - kCentre) * zoom + viewState.x,
    y: kCentre + (p.py - kCentre) * zoom + viewState.y,
  });

  const middle = { x: kCentre, y: kCentre };
  const stepZoom = (step: (z: number) => number, anchor = middle) =>
    setView((v) => zoomAbout(v, step(v.zoom), anchor));

  const unitsPerPixel = () => kPlotSize / (svg.current?.getBoundingClientRect().width || kPlotSize);

  // The wheel zooms about the pointer, so what is under it stays under it.
  const onWheel = (e: TargetedWheelEvent<SVGSVGElement>) => {
    e.preventDefault();
    const box = e.currentTarget.getBoundingClientRect();
    const k = unitsPerPixel();
    const anchor = { x: (e.clientX - box.left) * k, y: (e.clientY - box.top) * k };
    stepZoom(e.deltaY < 0 ? zoomIn : zoomOut, anchor);
  };

  const onPointerDown = (e: TargetedPointerEvent<SVGSVGElement>) => {
    if (e.button !== 0) return;
    drag.current = { id: e.pointerId, x: e.clientX, y: e.clientY };
    e.currentTarget.setPointerCapture(e.pointerId);
    setDragging(true);
  };
  const onPointerMove = (e: TargetedPointerEvent<SVGSVGElement>) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId) return;
    const k = unitsPerPixel();
    const dx = (e.clientX - d.x) * k;
    const dy = (e.clientY - d.y) * k;
    drag.current = { id: d.id, x: e.clientX, y: e.clientY };
    setView((v) => ({ ...v, x: v.x + dx, y: v.y + dy }));
  };
  const endDrag = () => {
    drag.current = null;
    setDragging(false);
  };

  const controls = (
    <div class="zoom" role="group" aria-label="Zoom">
      <button type="button" onClick={() => stepZoom(zoomOut)} disabled={zoom <= kMinZoom} aria-label="Zoom out">
        -
      </button>
      <span class="zoom-level" data-testid="zoom">
        {zoomPercent(zoom)}
      </span>
      <button type="button" onClick={() => stepZoom(zoomIn)} disabled={zoom >= kMaxZoom} aria-label="Zoom in">
        +
      </button>
      <button type="button" class="reset" onClick={() => setView(kHomeView)}>
        Reset
      </button>
    </div>
  );

  // The tooltip follows its waypoint through zooming and panning.
  const hoverAt = hovered ? bySymbol.get(hovered) : undefined;
  const hover = hoverAt ? { wp: hoverAt.wp, at: view(hoverAt) } : null;

  const lines = routes
    .map((r) => ({ r, a: bySymbol.get(r.from), b: bySymbol.get(r.to) }))
    .filter((l): l is { r: Route; a: Placed; b: Placed } => !!l.a && !!l.b && l.a !== l.b);

  return (
    <Section id="map" title="System Map" icon="map" class="map-card" aside={waypoints.length > 0 ? controls : undefined}>
      {waypoints.length === 0 ? (
        <div class="empty">
          <p>No system data. Waiting for bot to chart waypoints.</p>
        </div>
      ) : (
        <>
          <div class="map-frame">
            <svg
              ref={svg}
              class={`map ${dragging ? "dragging" : ""}`}
              viewBox={`0 0 ${kPlotSize} ${kPlotSize}`}
              role="img"
              aria-label="Waypoints of the home system"
              onWheel={onWheel}
              onPointerDown={onPointerDown}
              onPointerMove={onPointerMove}
              onPointerUp={endDrag}
              onPointerCancel={endDrag}
            >
              <defs>
                <radialGradient id="halo">
                  <stop offset="0%" stop-color="#ffffff" stop-opacity="0.35" />
                  <stop offset="100%" stop-color="#ffffff" stop-opacity="0" />
                </radialGradient>
                <marker id="arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="6" markerHeight="6" orient="auto">
                  <path d="M0,0 L10,5 L0,10 z" fill="#4fd1c5" />
                </marker>
              </defs>
              <g class="routes">
                {lines.map(({ r, a, b }) => {
                  // Stop short of both dots, so the arrowhead shows at the sell end.
                  const p = view(a);
                  const q = view(b);
                  const len = Math.hypot(q.x - p.x, q.y - p.y) || 1;
                  const ux = (q.x - p.x) / len;
                  const uy = (q.y - p.y) / len;
                  const cut = Math.min(len / 3, kRouteGap);
                  return (
                    <line
                      key={`${r.from}|${r.to}|${r.good}`}
                      class={`route-line ${r.margin < 0 ? "neg" : ""}`}
                      data-route={`${r.from}|${r.to}|${r.good}`}
                      x1={p.x + ux * cut}
                      y1={p.y + uy * cut}
                      x2={q.x - ux * cut}
                      y2={q.y - uy * cut}
                      marker-end="url(#arrow)"
                    >
                      <title>{`${r.good}: ${r.from} → ${r.to}`}</title>
                    </line>
                  );
                })}
              </g>
              <g class="waypoints">
                {placed.map((p) => {
                  const at = view(p);
                  const market = p.wp.has_marketplace;
                  return (
                    <g
                      key={p.wp.symbol}
                      class="wp"
                      data-waypoint={p.wp.symbol}
                      transform={`translate(${at.x} ${at.y})`}
                      onPointerEnter={() => setHovered(p.wp.symbol)}
                      onPointerLeave={() => setHovered(null)}
                    >
                      {market && <circle r={26} fill="url(#halo)" class="halo" />}
                      <circle r={market ? 11 : 6.5} fill={colourOf(p.wp.type)} class="dot" />
                      {market && (
                        <text x={16} y={5} class="wp-label">
                          {shortName(p.wp.symbol)}
                        </text>
                      )}
                    </g>
                  );
                })}
              </g>
            </svg>
            {hover && (
              <div
                class="tooltip"
                role="tooltip"
                style={{ left: `${(hover.at.x / kPlotSize) * 100}%`, top: `${(hover.at.y / kPlotSize) * 100}%` }}
              >
                <div class="mono strong">{hover.wp.symbol}</div>
                <div>{hover.wp.type}</div>
                {hover.wp.has_marketplace && <div class="pos">Marketplace</div>}
              </div>
            )}
          </div>
          <ul class="legend">
            {kTypeColours.map(([type, colour]) => (
              <li key={type}>
                <span class="swatch" style={{ background: colour }} />
                {type}
              </li>
            ))}
          </ul>
        </>
      )}
    </Section>
  );
}
