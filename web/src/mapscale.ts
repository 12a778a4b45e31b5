// The system map's geometry: waypoints are placed on a square plot whose shorter axis
// is widened (about its middle) until both spans are equal, so distances look the
// same across and down. Zoom is a factor between 1 and 5 moved in steps of 1.3.

export const kPlotSize = 1000; // the map's drawing units across and down
export const kPlotMargin = 60; // kept clear at each edge so dots and halos fit

export const kMinZoom = 1;
export const kMaxZoom = 5;
export const kZoomStep = 1.3;

export interface Frame {
  minX: number;
  minY: number;
  span: number; // the same across and down
}

// The square around every point. A single point, or points all in one spot, get a
// span of 1 so nothing divides by zero.
export function squareFrame(points: { x: number; y: number }[]): Frame {
  if (points.length === 0) return { minX: 0, minY: 0, span: 1 };
  let minX = Infinity;
  let maxX = -Infinity;
  let minY = Infinity;
  let maxY = -Infinity;
  for (const p of points) {
    minX = Math.min(minX, p.x);
    maxX = Math.max(maxX, p.x);
    minY = Math.min(minY, p.y);
    maxY = Math.max(maxY, p.y);
  }
  const span = Math.max(maxX - minX, maxY - minY, 1);
  return {
    minX: minX - (span - (maxX - minX)) / 2,
    minY: minY - (span - (maxY - minY)) / 2,
    span,
  };
}

// A point's place on the plot, in drawing units.
export function project(frame: Frame, x: number, y: number): { px: number; py: number } {
  const inner = kPlotSize - 2 * kPlotMargin;
  return {
    px: kPlotMargin + ((x - frame.minX) / frame.span) * inner,
    py: kPlotMargin + ((y - frame.minY) / frame.span) * inner,
  };
}

export function clampZoom(zoom: number): number {
  return Math.min(kMaxZoom, Math.max(kMinZoom, zoom));
}

export function zoomIn(zoom: number): number {
  return clampZoom(zoom * kZoomStep);
}

export function zoomOut(zoom: number): number {
  return clampZoom(zoom / kZoomStep);
}

export function zoomPercent(zoom: number): string {
  return `${Math.round(zoom * 100)}%`;
}

// What the map shows: the zoom, and the pan offset in drawing units on screen. A plot
// point p appears at centre + (p - centre) * zoom + offset.
export interface View {
  zoom: number;
  x: number;
  y: number;
}

export const kHomeView: View = { zoom: 1, x: 0, y: 0 };

// Changes the zoom so that whatever is under `anchor` (a screen point in drawing
// units: the pointer for the wheel, the middle for the buttons) stays there.
export function zoomAbout(view: View, zoom: number, anchor: { x: number; y: number }): View {
  const next = clampZoom(zoom);
  const c = kPlotSize / 2;
  const k = next / view.zoom;
  return {
    zoom: next,
    x: anchor.x - c - (anchor.x - c - view.x) * k,
    y: anchor.y - c - (anchor.y - c - view.y) * k,
  };
}
