// What the browser tests stand on: the real dashboard server (dashboard_feed, built by
// CMake) with a scripted fleet, and Debian's chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const kChromiumPaths = ["/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/lib/chromium/chromium"];

export function chromiumPath() {
  const candidates = process.env.CHROMIUM ? [process.env.CHROMIUM] : kChromiumPaths;
  const found = candidates.find((p) => existsSync(p));
  if (!found) {
    throw new Error(
      "chromium not found (looked at " +
        candidates.join(", ") +
        "): install Debian's chromium with `apt-get install chromium` (./scripts/install-deps.sh does it), " +
        "or point CHROMIUM at a Chromium binary",
    );
  }
  return found;
}

export async function launchBrowser() {
  // CI runs as root, where chromium's sandbox cannot start.
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: ["--no-sandbox"] });
}

export function outputDir() {
  const dir = process.env.HALCYRA_TEST_OUTPUT || join(tmpdir(), "halcyra-web-browser");
  mkdirSync(dir, { recursive: true });
  return dir;
}

export async function screenshot(page, name) {
  await page.screenshot({ path: join(outputDir(), `${name}.png`), fullPage: true });
}

// One dashboard_feed process: orders go in as JSON lines, each answered by one line.
export class Feed {
  static async start(port = 0) {
    const binary = process.env.HALCYRA_DASHBOARD_FEED;
    if (!binary || !existsSync(binary)) {
      throw new Error(
        "HALCYRA_DASHBOARD_FEED does not name the dashboard_feed program: run these tests " +
          "through ctest (ctest --preset default -L browser), which builds and names it",
      );
    }
    const feed = new Feed(spawn(binary, ["--port", String(port)], { stdio: ["pipe", "pipe", "inherit"] }));
    const first = await feed.#nextLine();
    const m = /^listening (\d+)$/.exec(first ?? "");
    if (!m) throw new Error(`dashboard_feed did not start: ${first}`);
    feed.port = Number(m[1]);
    return feed;
  }

  constructor(child) {
    this.child = child;
    this.port = 0;
    this.exited = new Promise((resolve) => child.once("exit", resolve));
    this.lines = [];
    this.waiters = [];
    createInterface({ input: child.stdout }).on("line", (line) => {
      const w = this.waiters.shift();
      if (w) w(line);
      else this.lines.push(line);
    });
    child.stdout.once("close", () => {
      for (const w of this.waiters.splice(0)) w(null);
    });
  }

  get url() {
    return `http://127.0.0.1:${this.port}/`;
  }

  #nextLine() {
    if (this.lines.length > 0) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  async send(order) {
    this.child.stdin.write(JSON.stringify(order) + "\n");
    const answer = await this.#nextLine();
    if (answer !== "ok") throw new Error(`dashboard_feed refused ${JSON.stringify(order)}: ${answer}`);
  }

  event(type, payload, ship_id = "") {
    return this.send({ cmd: "event", type, ship_id, payload });
  }

  // Kills the server outright, as a crash or a restart of the program would.
  async kill() {
    this.child.kill("SIGKILL");
    await this.exited;
  }

  async stop() {
    this.child.stdin.end();
    await this.exited;
  }
}
