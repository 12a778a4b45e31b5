// Builds the application from the committed sources into a temporary folder and
// compares it, file by file and byte by byte, with the committed web/dist, which is
// what the program embeds. A difference means someone changed web/src without running
// `npm run build` (or built with other package versions than the lock file's).
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { gzipSync } from "node:zlib";
import { requireModules, webRoot } from "./common.mjs";

requireModules();

function listFiles(root) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else found.push(relative(root, path));
    }
  };
  walk(root);
  return found.sort();
}

const out = mkdtempSync(join(tmpdir(), "halcyra-web-dist-"));
try {
  const build = spawnSync(
    process.execPath,
    [join(webRoot, "node_modules/vite/bin/vite.js"), "build", "--outDir", out, "--emptyOutDir", "--logLevel", "warn"],
    { cwd: webRoot, stdio: "inherit" },
  );
  if (build.status !== 0) process.exit(build.status ?? 1);

  const committed = join(webRoot, "dist");
  const want = listFiles(out);
  const have = listFiles(committed);
  const problems = [];
  for (const f of want) {
    if (!have.includes(f)) problems.push(`missing from web/dist: ${f}`);
    else if (!readFileSync(join(out, f)).equals(readFileSync(join(committed, f)))) {
      problems.push(`differs from a fresh build: web/dist/${f}`);
    }
  }
  for (const f of have) if (!want.includes(f)) problems.push(`not produced by a fresh build: web/dist/${f}`);

  for (const f of want.filter((f) => f.startsWith("assets/"))) {
    const bytes = readFileSync(join(out, f));
    console.log(`${f}: ${bytes.length} bytes, ${gzipSync(bytes, { level: 9 }).length} gzipped`);
  }
  if (problems.length > 0) {
    for (const p of problems) console.error(p);
    console.error("web/dist is out of date: run `npm run build` in web/ and commit web/dist");
    process.exit(1);
  }
  console.log(`web/dist matches a fresh build (${want.length} files)`);
} finally {
  rmSync(out, { recursive: true, force: true });
}
