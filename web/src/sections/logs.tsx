import { useState } from "preact/hooks";
import { Section } from "../section";
import { plural, tradeTime } from "../format";
import { filterLogs, kLogLevels, LogLine } from "../model";

// Every text here comes from the program's log, which carries texts from the game:
// it is only ever rendered as text, never as markup.

function LogRow({ line }: { line: LogLine }) {
  const level = line.level.toLowerCase();
  return (
    <tr class={`log-row lvl-${level}`} data-log-level={line.level} data-log-ship={line.ship}>
      <td class="mono muted">{line.time === null ? "—" : tradeTime(line.time)}</td>
      <td>
        <span class={`badge lvl lvl-${level}`}>{line.level || "?"}</span>
      </td>
      <td class="mono">{line.ship || "—"}</td>
      <td class="log-msg">
        <span class="msg">{line.msg}</span>
        {line.attrs.map(([k, v]) => (
          <span class="attr" key={k}>
            {" "}
            <span class="muted">{k}=</span>
            {v}
          </span>
        ))}
      </td>
    </tr>
  );
}

// The live log: newest first, filtered by level, ship and text, with the feed paused
// on demand. `ship` is the ship filter, which the fleet table can set too.
export function LogView({
  lines,
  received,
  ships,
  ship,
  onShip,
}: {
  lines: LogLine[];
  received: number;
  ships: string[];
  ship: string;
  onShip: (ship: string) => void;
}) {
  const [minLevel, setMinLevel] = useState("");
  const [search, setSearch] = useState("");
  // While paused the view holds the lines it had; the page keeps collecting.
  const [frozen, setFrozen] = useState<{ lines: LogLine[]; received: number } | null>(null);
  const source = frozen ? frozen.lines : lines;
  const shown = filterLogs(source, { minLevel, ship, search });
  const waiting = frozen ? received - frozen.received : 0;
  const shipChoices = [...new Set([...ships, ...lines.map((l) => l.ship).filter((s) => s !== ""), ...(ship ? [ship] : [])])].sort();

  return (
    <Section
      id="logs"
      title="Log"
      icon="log"
      class="wide"
      aside={
        <span class="count" data-testid="log-count">
          {frozen ? `paused, ${plural(waiting, "new line")}` : `${shown.length} of ${plural(source.length, "line")}`}
        </span>
      }
    >
      <div class="log-controls">
        <label>
          <span class="muted">Level</span>
          <select aria-label="Level" value={minLevel} onChange={(e) => setMinLevel((e.target as HTMLSelectElement).value)}>
            <option value="">All levels</option>
            {kLogLevels.slice(1).map((l) => (
              <option value={l} key={l}>
                {l === "ERROR" ? "ERROR only" : `${l} and above`}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span class="muted">Ship</span>
          <select aria-label="Ship" value={ship} onChange={(e) => onShip((e.target as HTMLSelectElement).value)}>
            <option value="">All ships</option>
            {shipChoices.map((s) => (
              <option value={s} key={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
        <input
          type="search"
          aria-label="Search the log"
          placeholder="Search"
          value={search}
          onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
        />
        <button type="button" class="chip" onClick={() => setFrozen(frozen ? null : { lines, received })}>
          {frozen ? "Resume" : "Pause"}
        </button>
      </div>
      {shown.length === 0 ? (
        <div class="empty">
          <p>{source.length === 0 ? "No log lines yet." : "No log lines match."}</p>
        </div>
      ) : (
        <div class="table-scroll log-scroll">
          <table class="compact log-table">
            <tbody>
              {shown.map((l) => (
                <LogRow key={l.id} line={l} />
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Section>
  );
}
