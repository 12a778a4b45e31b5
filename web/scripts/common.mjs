// Shared by the scripts under web/scripts and the browser tests.
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const webRoot = join(dirname(fileURLToPath(import.meta.url)), "..");

// The tools come from web/node_modules, installed exactly as locked by `npm ci`.
export function requireModules() {
  if (!existsSync(join(webRoot, "node_modules", ".package-lock.json"))) {
    console.error(
      "web/node_modules is missing: run ./scripts/install-deps.sh (or `npm ci` in web/) first",
    );
    process.exit(1);
  }
}
