// axe-core in Chromium over every sample page at a phone width and a desktop
// width: no serious or critical accessibility violation.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { pages } from "./pages.mjs";
import { startServer, launchBrowser } from "./harness.mjs";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const phone = { width: 360, height: 740 };
const desktop = { width: 1280, height: 900 };
// Every page on a phone; the main pages on a desktop too.
const desktopPages = new Set(["control-panel-anonymous", "control-panel-user", "logon", "not-authorized", "list",
  "list-frames", "details", "search", "editor", "book-admin", "modify-users"]);

let site;
let browser;
before(async () => {
  site = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  site?.server.close();
});

for (const spec of pages.filter((p) => !p.navigates)) {
  for (const viewport of desktopPages.has(spec.name) ? [phone, desktop] : [phone]) {
    test(`axe: ${spec.name} at ${viewport.width} px`, async () => {
      const context = await browser.newContext({ viewport });
      try {
        const page = await context.newPage();
        page.on("dialog", (dialog) => dialog.dismiss());
        await page.goto(site.url(spec.name), { waitUntil: "load" });
        await page.addScriptTag({ content: axeSource });
        const results = await page.evaluate(async () =>
          // eslint-disable-next-line no-undef
          await axe.run(document, { resultTypes: ["violations"] }));
        const serious = results.violations
          .filter((v) => v.impact === "serious" || v.impact === "critical")
          .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
        assert.deepEqual(serious, []);
      } finally {
        await context.close();
      }
    });
  }
}
