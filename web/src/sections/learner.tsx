import { Section } from "../section";
import { exploring, fixed3, signed2 } from "../format";
import type { Episode, LearnerSummary } from "../model";

function Stat({ label, value, tone }: { label: string; value: string; tone?: string }) {
  return (
    <div class={`stat ${tone ?? ""}`}>
      <div class="stat-label">{label}</div>
      <div class="stat-value" data-stat={label}>
        {value}
      </div>
    </div>
  );
}

function tone(v: number): string {
  return v < 0 ? "neg" : "pos";
}

export function RLInternals({ learner, episodes }: { learner: LearnerSummary; episodes: Episode[] }) {
  const newestFirst = episodes.slice().reverse();
  return (
    <Section id="rl" title="RL Internals" icon="brain">
      <div class="stats">
        <Stat label="Epsilon" value={fixed3(learner.epsilon)} />
        <Stat label="Episode Count" value={`Episode ${learner.episodes}`} />
        <Stat
          label="Last Reward"
          value={learner.last_reward === null ? "—" : signed2(learner.last_reward)}
          tone={learner.last_reward === null ? "" : tone(learner.last_reward)}
        />
        <Stat label="Exploration" value={exploring(learner.epsilon)} />
      </div>
      <div class="meter" aria-hidden="true">
        <div class="meter-fill" style={{ width: `${Math.min(100, Math.max(0, learner.epsilon * 100))}%` }} />
      </div>
      {newestFirst.length === 0 ? (
        <div class="empty">
          <p>No RL episodes yet. Bot is warming up.</p>
        </div>
      ) : (
        <div class="table-scroll">
          <table class="compact">
            <thead>
              <tr>
                <th>Episode</th>
                <th>Route</th>
                <th>Type</th>
                <th class="num">Reward</th>
                <th class="num">Q-delta</th>
                <th class="num">Epsilon</th>
              </tr>
            </thead>
            <tbody>
              {newestFirst.map((e) => (
                <tr key={e.number} data-episode={e.number}>
                  <td class="mono">#{e.number}</td>
                  <td class="mono route-key">{e.route_key}</td>
                  <td>
                    <span class={`badge ${e.was_exploit ? "exploit" : "explore"}`}>
                      {e.was_exploit ? "exploit" : "explore"}
                    </span>
                  </td>
                  <td class={`num ${tone(e.reward)}`}>{signed2(e.reward)}</td>
                  <td class={`num ${tone(e.q_delta)}`}>{signed2(e.q_delta)}</td>
                  <td class="num">{fixed3(e.epsilon)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Section>
  );
}
