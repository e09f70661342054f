// The contact pages in Debian's Chromium against the real server: a book
// opened from the control panel, a letter, page 2, a contact in the Details
// frame, a category, a search and its pop-up. A contact named like an image
// tag with an onerror handler must never run, and no page may log a script
// error. Needs build/voxal and build/voxal_seed_book (or VOXAL_BINARY and
// VOXAL_SEED_BOOK).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import net from "node:net";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const voxal = process.env.VOXAL_BINARY || path.join(top, "build/voxal");
const seed = process.env.VOXAL_SEED_BOOK || path.join(top, "build/voxal_seed_book");

async function freePort() {
  // The server takes ports below 49152 only.
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 29000);
    const free = await new Promise((resolve) => {
      const probe = net.createServer().once("error", () => resolve(false));
      probe.listen(port, "127.0.0.1", () => probe.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error("no free port");
}

async function startServer() {
  const root = mkdtempSync(path.join(tmpdir(), "voxal-browser-"));
  const data = path.join(root, "data");
  execFileSync("mkdir", ["-p", data]);
  execFileSync(seed, [data]);
  writeFileSync(path.join(root, "voxal.conf"), "[Preferences]\n");
  const port = await freePort();
  const child = spawn(voxal, ["--headless", "--config", path.join(root, "voxal.conf"), "/port", String(port), "/data", data],
                      { stdio: "ignore" });
  for (let attempt = 0; attempt < 100; attempt++) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => { socket.destroy(); resolve(true); });
      socket.once("error", () => resolve(false));
    });
    if (up) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    base: `http://127.0.0.1:${port}/`,
    async stop() {
      if (child.pid > 0 && child.exitCode === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

test("list, details and search pages in the browser", async () => {
  const server = await startServer();
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const errors = [];
  try {
    const context = await browser.newContext();
    context.on("page", (page) => page.on("pageerror", (error) => errors.push(error.message)));
    const page = await context.newPage();
    page.on("pageerror", (error) => errors.push(error.message));

    // The control panel lists the book; its list link opens the two frames.
    await page.goto(server.base);
    await page.click("a[href*='CMD=LIST&BOOK=Sales']");
    await page.waitForLoadState("load");
    const list = () => page.frame({ name: "List" });
    const details = () => page.frame({ name: "Details" });
    await list().waitForSelector("table.contacts");
    assert.match(await list().textContent(".count"), /Showing 1 - 10 of 24/);
    // The first contact of the order is shown below.
    await details().waitForSelector("#contact-name");

    // A letter reloads the whole page with the filter.
    await Promise.all([page.waitForNavigation(), list().click("nav.alpha a:text-is('B')")]);
    await list().waitForSelector(".count");
    assert.match(await list().textContent(".count"), /Showing 1 - 2 of 2/);

    // Back to all letters, then page 2 inside the frame.
    await Promise.all([page.waitForNavigation(), list().click("nav.alpha a:text-is('All')")]);
    await list().waitForSelector("nav.paging a:text-is('Next')");
    await list().click("nav.paging a:text-is('Next')");
    await list().waitForFunction(() => /Showing 11 - 20 of 24/.test(document.querySelector(".count").textContent));

    // A contact opens in the Details frame.
    const name = (await list().textContent("table.contacts tbody tr:first-child td:first-child a")).trim();
    await list().click("table.contacts tbody tr:first-child td:first-child a");
    await details().waitForFunction((wanted) => {
      const heading = document.querySelector("#contact-name");
      return heading && heading.textContent.includes(wanted.split(",")[0]);
    }, name);

    // A category from the selector.
    await list().selectOption("#catfilter", { label: "Business" });
    await Promise.all([page.waitForNavigation(), list().click(".catfilter button")]);
    await list().waitForSelector(".count");
    assert.match(await list().textContent(".count"), /of 12/);

    // A search, and a result opened in its own window.
    await page.goto(server.base + "?CMD=SEARCH&BOOK=Sales");
    await page.fill("#searchtext", "img");
    await Promise.all([page.waitForNavigation(), page.click(".searchform button[type=submit]")]);
    assert.match(await page.textContent(".count"), /Showing 1 - 2 of 2/);
    const [popup] = await Promise.all([context.waitForEvent("page"), page.click("table.contacts tbody a >> nth=0")]);
    await popup.waitForLoadState("load");
    assert.match(await popup.textContent("#contact-name"), /<img src=x onerror=window.__x=1>/);

    for (const each of [page, popup]) {
      assert.equal(await each.evaluate(() => window.__x), undefined);
      for (const frame of each.frames()) assert.equal(await frame.evaluate(() => window.__x), undefined);
    }
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await server.stop();
  }
});
