// The page's only ways in: one read each of "/api/state", "/api/waypoints",
// "/api/history", "/api/trades" and "/api/learner" at load, then the live event
// stream, which extends what they gave. The browser's EventSource retries a dropped stream by itself;
// only if it gives up for good (the server refused the stream) do we open a new one.
import { useEffect, useReducer, useState } from "preact/hooks";
import {
  applyFleetState,
  applyHistory,
  applyLearner,
  applyLedger,
  applyWaypoints,
  DashboardState,
  initialState,
  reduce,
} from "./model";

export type FeedStatus = "connecting" | "live" | "down";

type Action =
  | { kind: "message"; data: unknown }
  | { kind: "state"; body: unknown }
  | { kind: "waypoints"; body: unknown }
  | { kind: "history"; body: unknown }
  | { kind: "trades"; body: unknown }
  | { kind: "learner"; body: unknown };

function step(state: DashboardState, action: Action): DashboardState {
  const now = Date.now();
  switch (action.kind) {
    case "message":
      return reduce(state, action.data, now);
    case "state":
      return applyFleetState(state, action.body, now);
    case "waypoints":
      return applyWaypoints(state, action.body);
    case "history":
      return applyHistory(state, action.body);
    case "trades":
      return applyLedger(state, action.body);
    case "learner":
      return applyLearner(state, action.body);
  }
}

const kReopenAfterMs = 5000;

async function getJSON(path: string): Promise<unknown> {
  const answer = await fetch(path, { headers: { Accept: "application/json" } });
  if (!answer.ok) throw new Error(`${path}: ${answer.status}`);
  return answer.json();
}

export function useFeed(): [DashboardState, FeedStatus] {
  const [state, dispatch] = useReducer(step, initialState);
  const [status, setStatus] = useState<FeedStatus>("connecting");

  useEffect(() => {
    // Failures are left alone: the stream brings the fleet anyway.
    getJSON("/api/state").then((body) => dispatch({ kind: "state", body }), () => {});
    getJSON("/api/waypoints").then((body) => dispatch({ kind: "waypoints", body }), () => {});
    // Without the stored history the chart and the Ledger start from the live feed.
    getJSON("/api/history").then((body) => dispatch({ kind: "history", body }), () => {});
    getJSON("/api/trades").then((body) => dispatch({ kind: "trades", body }), () => {});
    // The learner as it stands, so RL Internals does not wait for the next episode.
    getJSON("/api/learner").then((body) => dispatch({ kind: "learner", body }), () => {});

    let source: EventSource | null = null;
    let reopen: number | undefined;
    let ended = false;
    const open = () => {
      source = new EventSource("/api/events");
      source.onopen = () => setStatus("live");
      source.onerror = () => {
        setStatus("down");
        if (source && source.readyState === EventSource.CLOSED && !ended) {
          source.close();
          reopen = window.setTimeout(open, kReopenAfterMs);
        }
      };
      source.onmessage = (e: MessageEvent<string>) => {
        let data: unknown;
        try {
          data = JSON.parse(e.data);
        } catch {
          return; // not JSON: nothing to show
        }
        dispatch({ kind: "message", data });
      };
    };
    open();
    return () => {
      ended = true;
      window.clearTimeout(reopen);
      source?.close();
    };
  }, []);

  return [state, status];
}
