// Takes screenshots of the main pages at a phone width and a desktop width
// into artifacts/, for a person to look at.
import { mkdirSync } from "node:fs";
import { startServer, launchBrowser } from "./harness.mjs";

const names = process.argv.slice(2).length ? process.argv.slice(2) :
  ["control-panel-anonymous", "list", "details", "editor", "list-frames", "book-colors"];
const out = new URL("./artifacts/", import.meta.url);
mkdirSync(out, { recursive: true });
const site = await startServer();
const browser = await launchBrowser();
try {
  for (const name of names) {
    for (const viewport of [{ width: 360, height: 740 }, { width: 1280, height: 900 }]) {
      const page = await browser.newPage({ viewport });
      await page.goto(site.url(name), { waitUntil: "load" });
      await page.screenshot({ path: new URL(`${name}-${viewport.width}.png`, out).pathname, fullPage: viewport.width === 360 });
      await page.close();
    }
  }
} finally {
  await browser.close();
  site.server.close();
}
