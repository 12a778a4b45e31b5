// Compiles the application's pure modules and their tests with the project's
// TypeScript into a temporary folder, then runs them with node's own test runner.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { requireModules, webRoot } from "./common.mjs";

requireModules();
const out = mkdtempSync(join(tmpdir(), "halcyra-web-unit-"));
try {
  const tsc = spawnSync(
    process.execPath,
    [join(webRoot, "node_modules/typescript/bin/tsc"), "-p", join(webRoot, "tsconfig.test.json"), "--outDir", out],
    { stdio: "inherit" },
  );
  if (tsc.status !== 0) process.exit(tsc.status ?? 1);
  // The compiled files are ES modules.
  writeFileSync(join(out, "package.json"), '{"type":"module"}\n');
  const tests = readdirSync(join(out, "test"))
    .filter((f) => f.endsWith(".test.js"))
    .map((f) => join(out, "test", f));
  const run = spawnSync(process.execPath, ["--test", ...tests], { stdio: "inherit" });
  process.exitCode = run.status ?? 1;
} finally {
  rmSync(out, { recursive: true, force: true });
}
