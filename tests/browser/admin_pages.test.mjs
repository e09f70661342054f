// The logon, editor and administration pages in Debian's Chromium against the
// real server: a user added through the installation pages logs on by
// keyboard, the fetched pages pass axe-core and html-validate, a contact is
// added, edited and deleted, a book survives a dismissed delete, a user gets a
// level in a book, a book's theme, list columns, import and export work end
// to end.
// Needs build/voxal and build/voxal_seed_book (or VOXAL_BINARY and
// VOXAL_SEED_BOOK).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import net from "node:net";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { HtmlValidate } from "html-validate";

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, "../..");
const voxal = process.env.VOXAL_BINARY || path.join(top, "build/voxal");
const seed = process.env.VOXAL_SEED_BOOK || path.join(top, "build/voxal_seed_book");
const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const validator = new HtmlValidate(JSON.parse(readFileSync(path.join(here, "htmlvalidate.json"), "utf8")));
// Every test gets its own server and browser; none may take long.
const bounded = { timeout: 90_000 };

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
  const root = mkdtempSync(path.join(tmpdir(), "voxal-admin-"));
  const data = path.join(root, "data");
  try {
    execFileSync("mkdir", ["-p", data]);
    execFileSync(seed, [data]);
  } catch (error) {
    rmSync(root, { recursive: true, force: true });
    throw error;
  }
  writeFileSync(path.join(root, "voxal.conf"), "[Preferences]\n");
  const port = await freePort();
  const child = spawn(voxal, ["--headless", "--config", path.join(root, "voxal.conf"), "/port", String(port), "/data", data],
                      { stdio: "ignore" });
  let up = false;
  for (let attempt = 0; attempt < 100 && !up; attempt++) {
    up = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => { socket.destroy(); resolve(true); });
      socket.once("error", () => resolve(false));
    });
    if (!up) await new Promise((resolve) => setTimeout(resolve, 50));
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

// A server and a browser for one test; `body` gets both and a list that
// collects script errors of every page, which must stay empty.
async function withSite(body) {
  const server = await startServer();
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const errors = [];
  const newContext = async (options = {}) => {
    const context = await browser.newContext(options);
    context.setDefaultTimeout(10_000);
    context.on("page", (page) => page.on("pageerror", (error) => errors.push(error.message)));
    return context;
  };
  try {
    await body({ server, browser, newContext });
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await server.stop();
  }
}

// Adds a user through the installation pages, as the anonymous installation
// admin of a fresh installation.
async function addUser(page, base, { name, password, admin = false, level = "0" }) {
  await page.goto(base + "?CMD=IADMIN");
  await Promise.all([page.waitForNavigation(), page.click("a:text-is('New user')")]);
  await page.fill("#USERNAME", name);
  await page.fill("#PASSWORD", password);
  await page.selectOption("#PERM", level);
  if (admin) await page.check("#ADMIN");
  await Promise.all([page.waitForNavigation(), page.click("button[name=Create]")]);
  assert.match(await page.textContent("main"), new RegExp(`Created new user: ${name}`));
}

// The contacts of a book that a search for `text` finds, as the names in the
// result table.
async function searchNames(page, base, text) {
  await page.goto(base + "?CMD=SEARCH&BOOK=Sales");
  await page.fill("#searchtext", text);
  await Promise.all([page.waitForNavigation(), page.click(".searchform button[type=submit]")]);
  return page.$$eval("table.contacts tbody tr td:first-child", (cells) => cells.map((cell) => cell.textContent.trim()));
}

// The names the book's list shows under one letter.
async function listNames(page, base, letter) {
  await page.goto(base + "?CMD=LIST&BOOK=Sales");
  const list = () => page.frame({ name: "List" });
  await list().waitForSelector(`nav.alpha a:text-is('${letter}')`);
  await Promise.all([page.waitForNavigation(), list().click(`nav.alpha a:text-is('${letter}')`)]);
  await list().waitForSelector(".count");
  return list().$$eval("table.contacts tbody tr td:first-child", (cells) => cells.map((cell) => cell.textContent.trim()));
}

test("a new user logs on by keyboard, sees the books and logs off", bounded, async () => {
  await withSite(async ({ server, newContext }) => {
    const admin = await (await newContext()).newPage();
    await admin.goto(server.base);
    assert.match(await admin.textContent("main"), /Anyone can administer this installation/);
    await addUser(admin, server.base, { name: "alice_admin", password: "Secret42", admin: true });

    const page = await (await newContext()).newPage();
    await page.goto(server.base);
    // The page puts the cursor into the user name; the rest is keys only.
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === "username");
    await page.keyboard.type("alice_admin");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "password");
    await page.keyboard.type("Secret42");
    await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
    await page.waitForSelector("h1");
    assert.equal((await page.textContent("h1")).trim(), "Welcome, alice_admin");
    assert.equal((await page.textContent("nav.account strong")).trim(), "alice_admin");
    assert.deepEqual(await page.$$eval("table.books tbody th", (cells) => cells.map((cell) => cell.textContent.trim())),
                     ["Sales"]);
    assert.equal(await page.$("#username"), null);
    assert.ok(await page.$("a:text-is('Installation administration')"));

    await Promise.all([page.waitForNavigation(), page.click("a:text-is('Log off')")]);
    await page.waitForSelector("#username");
    assert.equal((await page.textContent("h1")).trim(), "Welcome, Anonymous");
    assert.equal(await page.$("a:text-is('Log off')"), null);
    // The old logon is gone: a reload stays anonymous.
    await page.reload();
    assert.equal((await page.textContent("h1")).trim(), "Welcome, Anonymous");
  });
});

// Serves `html` at `address` in the browser, so axe sees exactly what the
// server sent.
async function openFetched(page, address, html) {
  await page.route(address, (route) => route.fulfill({ status: 200, contentType: "text/html", body: html }));
  await page.goto(address, { waitUntil: "load" });
  await page.unroute(address);
}

test("fetched pages are valid HTML and accessible at phone and desktop widths", bounded, async () => {
  await withSite(async ({ server, newContext }) => {
    const setup = await (await newContext()).newPage();
    await addUser(setup, server.base, { name: "alice_admin", password: "Secret42", admin: true });
    await addUser(setup, server.base, { name: "viewer", password: "Look4it", level: "1" });

    const logon = async (name, password) => {
      const response = await fetch(server.base, {
        method: "POST", redirect: "manual",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams({ CMD: "LOGON", username: name, password }),
      });
      // The body is read at once: the server does not keep the connection.
      return { response, body: await response.text(), cookie: (response.headers.get("set-cookie") ?? "").split(";")[0] };
    };
    const fetchPage = async (address, cookie) => {
      const response = await fetch(server.base + address, { headers: cookie ? { Cookie: cookie } : {} });
      assert.equal(response.status, 200, address);
      return response.text();
    };
    const adminLogon = await logon("alice_admin", "Secret42");
    assert.equal(adminLogon.response.status, 302);
    assert.match(adminLogon.cookie, /^VOXALLogonHandle=[0-9A-F]+$/);
    const viewerLogon = await logon("viewer", "Look4it");
    const wrong = await logon("alice_admin", "wrong");
    assert.equal(wrong.response.status, 200);

    const pages = {
      "control panel, anonymous": await fetchPage(""),
      "control panel, admin": await fetchPage("", adminLogon.cookie),
      "wrong password": wrong.body,
      "not authorized": await fetchPage("?CMD=IADMIN", viewerLogon.cookie),
    };
    assert.match(pages["control panel, admin"], /Welcome, alice_admin/);
    assert.match(pages["wrong password"], /The user name or the password is not right/);
    assert.match(pages["not authorized"], /<h1>Not authorized<\/h1>/);

    for (const [name, html] of Object.entries(pages)) {
      const report = await validator.validateString(html, `${name}.html`);
      const messages = report.results.flatMap((result) =>
        result.messages.map((m) => `${m.ruleId}: ${m.message} (line ${m.line}, column ${m.column})`));
      assert.deepEqual(messages, [], `html-validate: ${name}`);
    }

    for (const viewport of [{ width: 360, height: 740 }, { width: 1280, height: 900 }]) {
      const context = await newContext({ viewport });
      const page = await context.newPage();
      for (const [name, html] of Object.entries(pages)) {
        await openFetched(page, server.base + "?VIEW=" + encodeURIComponent(name), html);
        await page.addScriptTag({ content: axeSource });
        const results = await page.evaluate(async () =>
          // eslint-disable-next-line no-undef
          await axe.run(document, { resultTypes: ["violations"] }));
        const serious = results.violations
          .filter((v) => v.impact === "serious" || v.impact === "critical")
          .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
        assert.deepEqual(serious, [], `axe: ${name} at ${viewport.width} px`);
      }
      await context.close();
    }
  });
});

test("the editor adds, edits and deletes a contact; a dismissed book delete keeps the book", bounded, async () => {
  await withSite(async ({ server, newContext }) => {
    const context = await newContext();
    const page = await context.newPage();
    const dialogs = [];
    let answer = "accept";
    page.on("dialog", async (dialog) => {
      dialogs.push(dialog.message());
      if (answer === "accept") await dialog.accept(); else await dialog.dismiss();
    });

    // Add from the list's Add link, which opens the editor in the window.
    await page.goto(server.base + "?CMD=LIST&BOOK=Sales");
    const list = () => page.frame({ name: "List" });
    await list().waitForSelector("a:text-is('Add')");
    await Promise.all([page.waitForNavigation(), list().click("a:text-is('Add')")]);
    await page.waitForSelector("#FN");
    await page.fill("#FN", "Xavier");
    await page.fill("#LN", "Quimby");
    await Promise.all([page.waitForNavigation(), page.click("#editform button[name=Save] >> nth=0")]);
    assert.deepEqual(await listNames(page, server.base, "Q"), ["Quimby, Xavier"]);
    assert.deepEqual(await searchNames(page, server.base, "Quimby"), ["Quimby, Xavier"]);

    // Edit it from its details page.
    const link = await page.getAttribute("table.contacts tbody tr td:first-child a", "href");
    const id = link.match(/NID=(\d+)/)[1];
    const details = `?CMD=DETAILS&BOOK=Sales&NID=${id}&INPOPUP=0`;
    await page.goto(new URL(details, server.base).href);
    await Promise.all([page.waitForNavigation(), page.click("a:text-is('Edit')")]);
    assert.equal(await page.inputValue("#LN"), "Quimby");
    await page.fill("#LN", "Quill");
    await Promise.all([page.waitForNavigation(), page.click("#editform button[name=Save] >> nth=0")]);
    assert.deepEqual(await searchNames(page, server.base, "Quimby"), []);
    assert.deepEqual(await searchNames(page, server.base, "Quill"), ["Quill, Xavier"]);

    // Delete it, accepting the question.
    await page.goto(new URL(details, server.base).href);
    assert.match(await page.textContent("#contact-name"), /Quill/);
    await Promise.all([page.waitForNavigation(), page.click("a:text-is('Delete')")]);
    assert.deepEqual(dialogs, ["Delete Contact?"]);
    assert.deepEqual(await searchNames(page, server.base, "Quill"), []);
    assert.deepEqual(await searchNames(page, server.base, "Xavier"), []);
    assert.deepEqual(await listNames(page, server.base, "Q"), []);

    // Dismissing the delete of the book, from the book's administration and
    // from the installation's, leaves it in place.
    answer = "dismiss";
    await page.goto(server.base + "?CMD=BOOKADMIN&BOOK=Sales");
    await page.click("a:text-is('Delete address book')");
    assert.equal(dialogs.at(-1), "Delete the address book Sales with all its contacts?");
    assert.match(page.url(), /CMD=BOOKADMIN&BOOK=Sales/);
    await page.goto(server.base + "?CMD=IADM_DELBOOK");
    await page.selectOption("#CURRENTBOOK", "Sales");
    await page.click("button[name=Delete]");
    assert.equal(dialogs.at(-1), "Delete Sales?");
    assert.match(page.url(), /CMD=IADM_DELBOOK/);
    await page.goto(server.base);
    assert.deepEqual(await page.$$eval("table.books tbody th", (cells) => cells.map((cell) => cell.textContent.trim())),
                     ["Sales"]);
    assert.equal(dialogs.length, 3);
  });
});

test("a new user's level in a book is saved and shown after a reload", bounded, async () => {
  await withSite(async ({ server, newContext }) => {
    const page = await (await newContext()).newPage();
    await addUser(page, server.base, { name: "carol", password: "Carol123", level: "0" });

    await page.goto(server.base + "?CMD=BOOKADMIN&BOOK=Sales");
    await Promise.all([page.waitForNavigation(), page.click("a:text-is('Permissions')")]);
    const row = page.locator("table.admin tbody tr", { has: page.locator("th", { hasText: /^carol$/ }) });
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator("select").inputValue(), "0");
    await row.locator("select").selectOption({ label: "Edit" });
    await Promise.all([page.waitForNavigation(), page.click("button[name=Save]")]);

    await page.goto(server.base + "?CMD=BOOKADMIN&BOOK=Sales");
    await Promise.all([page.waitForNavigation(), page.click("a:text-is('Permissions')")]);
    await page.reload();
    assert.equal(await row.locator("select").inputValue(), "3");

    // The level works: carol now sees the book she could not see before.
    const carol = await (await newContext()).newPage();
    await carol.goto(server.base);
    await carol.fill("#username", "carol");
    await carol.fill("#password", "Carol123");
    await Promise.all([carol.waitForNavigation(), carol.click("form button[type=submit]")]);
    assert.equal((await carol.textContent("h1")).trim(), "Welcome, carol");
    assert.deepEqual(await carol.$$eval("table.books tbody th", (cells) => cells.map((cell) => cell.textContent.trim())),
                     ["Sales"]);
  });
});

test("a colour theme, a vCard import and a stable export", bounded, async () => {
  await withSite(async ({ server, newContext }) => {
    const page = await (await newContext({ acceptDownloads: true })).newPage();
    const listBackground = async () => {
      await page.goto(server.base + "?CMD=LISTTOP&BOOK=Sales");
      return page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    };

    // A theme picked on the colours page changes the list page.
    const before = await listBackground();
    await page.goto(server.base + "?CMD=BOOKADMIN&BOOK=Sales");
    await Promise.all([page.waitForNavigation(), page.click("a:text-is('Colours')")]);
    await Promise.all([page.waitForNavigation(), page.selectOption("#SELTHEME", { label: "White on Black" })]);
    assert.equal(await page.$eval("#SELTHEME", (select) => select.selectedOptions[0].textContent), "White on Black");
    const after = await listBackground();
    assert.notEqual(after, before);
    assert.equal(after, "rgb(0, 0, 0)");

    // A vCard uploaded on the import page shows up in the book.
    const card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Quinlan;Zoe;;;\r\nFN:Zoe Quinlan\r\nEMAIL:zoe.q@example.net\r\nEND:VCARD\r\n";
    await page.goto(server.base + "?CMD=BOOKADMIN&BOOK=Sales");
    await Promise.all([page.waitForNavigation(), page.click("a:text-is('Import contacts')")]);
    await Promise.all([page.waitForNavigation(), page.selectOption("#SOURCE", "4")]);
    await page.setInputFiles("#IMPFILE", { name: "zoe.vcf", mimeType: "text/vcard", buffer: Buffer.from(card) });
    await Promise.all([page.waitForNavigation(), page.click("button[name=Import]")]);
    assert.match(await page.textContent("main"), /Imported 1 contact\(s\)\./);
    assert.deepEqual(await searchNames(page, server.base, "Quinlan"), ["Quinlan, Zoe"]);

    // Two own-CSV exports give the same bytes, with the imported contact; the
    // vCard export holds it as a card of its own.
    const exportOnce = async (format) => {
      await page.goto(server.base + "?CMD=BOOKADMIN&BOOK=Sales");
      await Promise.all([page.waitForNavigation(), page.click("a:text-is('Export contacts')")]);
      await page.selectOption("#FORMAT", format);
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("button[name=Export]")]);
      return { name: download.suggestedFilename(), bytes: readFileSync(await download.path()) };
    };
    const first = await exportOnce("3");
    const second = await exportOnce("3");
    assert.equal(first.name, "Kesto.csv");
    assert.ok(first.bytes.equals(second.bytes), "two exports differ");
    const rows = first.bytes.toString("latin1").split(/\r?\n/).filter((line) => line !== "");
    assert.equal(rows.length, 26);
    const zoe = rows.filter((line) => line.includes("Quinlan"));
    assert.equal(zoe.length, 1);
    assert.match(zoe[0], /"Zoe"/);
    assert.match(zoe[0], /"zoe\.q@example\.net"/);
    const cards = await exportOnce("4");
    assert.equal(cards.name, "KestoExport.vcf");
    const text = cards.bytes.toString("latin1");
    assert.equal(text.match(/BEGIN:VCARD/g).length, 25);
    assert.match(text, /BEGIN:VCARD\r\nVERSION:2\.1\r\nN:Quinlan;Zoe;\r\nFN:Zoe Quinlan\r\nEMAIL;PREF;INTERNET:zoe\.q@example\.net\r\n/);
  });
});

test("a column moved on the list settings page moves in the list's header", bounded, async () => {
  await withSite(async ({ server, newContext }) => {
    const page = await (await newContext()).newPage();
    const listHeaders = async () => {
      await page.goto(server.base + "?CMD=LIST&BOOK=Sales");
      const list = () => page.frame({ name: "List" });
      await list().waitForSelector("nav.alpha a:text-is('A')");
      await Promise.all([page.waitForNavigation(), list().click("nav.alpha a:text-is('A')")]);
      await list().waitForSelector(".count");
      return list().$$eval("table.contacts thead tr.header td a", (links) => links.map((link) => link.textContent.trim()));
    };
    const before = await listHeaders();
    assert.ok(before.length >= 2, `too few columns: ${before}`);

    // The settings page lists the columns in their order; the ticked ones
    // are the list's. The last shown one is given position 1.
    await page.goto(server.base + "?CMD=BOOKADMIN&BOOK=Sales");
    await Promise.all([page.waitForNavigation(), page.click("a:text-is('List columns')")]);
    const rows = page.locator("table.admin tbody tr");
    const shown = [];
    for (let i = 0; i < await rows.count(); i++) {
      if (await rows.nth(i).locator("input[type=checkbox]").isChecked()) shown.push(i);
    }
    assert.equal(shown.length, before.length);
    const moved = rows.nth(shown.at(-1)).locator("input[data-order]");
    assert.equal(await moved.inputValue(), String(shown.at(-1) + 1));
    await moved.fill("1");
    await Promise.all([page.waitForNavigation(), page.click("button[name=Save]")]);
    assert.match(page.url(), /CMD=BOOKADMIN&BOOK=Sales/);

    const after = await listHeaders();
    assert.deepEqual(after, [before.at(-1), ...before.slice(0, -1)]);

    // The settings page shows the new order too: the moved column is first.
    await page.goto(server.base + "?CMD=BADM_LIST&BOOK=Sales");
    assert.equal(await page.locator("table.admin tbody tr").first().locator("input[type=checkbox]").isChecked(), true);
    assert.equal(await page.locator("table.admin tbody tr").first().locator("input[data-order]").inputValue(), "1");
  });
});
