// Fails when a package in the lock file declares a Node.js range that leaves out
// Debian 12's own nodejs (18), which must keep building and testing the dashboard.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { requireModules, webRoot } from "./common.mjs";

requireModules();
const { default: semver } = await import(join(webRoot, "node_modules/semver/index.js"));

// The oldest Node.js 18 a supported Debian 12 ships.
const kOldestNode = "18.19.0";

const lock = JSON.parse(readFileSync(join(webRoot, "package-lock.json"), "utf8"));
const refused = [];
let checked = 0;
for (const [path, entry] of Object.entries(lock.packages ?? {})) {
  const range = entry.engines?.node;
  if (typeof range !== "string") continue;
  checked++;
  if (!semver.satisfies(kOldestNode, range)) {
    refused.push(`${path || "(web/package.json)"}@${entry.version ?? ""}: engines.node "${range}"`);
  }
}
if (refused.length > 0) {
  console.error(`These locked packages do not run on Node.js ${kOldestNode}:`);
  for (const r of refused) console.error(`  ${r}`);
  process.exit(1);
}
console.log(`${checked} locked packages declare a Node.js range; all accept ${kOldestNode}`);
