// The script functions the pages define and the server's links call.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser } from "./harness.mjs";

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

// Opens a page with window.open, confirm, alert and top-level navigation
// recorded instead of carried out.
async function open(name, { confirmAnswer = true } = {}) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.addInitScript((answer) => {
    window.__calls = [];
    window.open = (...args) => { window.__calls.push(["open", ...args]); return null; };
    window.confirm = (text) => { window.__calls.push(["confirm", text]); return answer; };
    window.alert = (text) => { window.__calls.push(["alert", text]); };
  }, confirmAnswer);
  await page.goto(site.url(name), { waitUntil: "load" });
  return page;
}

test("encode_param keeps letters and digits, writes spaces as + and drops characters above 255", async () => {
  const page = await open("list");
  const cases = [
    ["Az09", "Az09"],
    ["a b", "a+b"],
    ["?CMD=LIST&BOOK=Sales", "%3FCMD%3DLIST%26BOOK%3DSales"],
    ["caf\u00e9", "caf%E9"],
    ["5\u20ac-_.~", "5%2D%5F%2E%7E"],
    ["", ""],
  ];
  for (const [text, encoded] of cases) {
    assert.equal(await page.evaluate((t) => encode_param(t), text), encoded, text);
  }
  await page.close();
});

test("delcontact asks before deleting and stops when the answer is no", async () => {
  for (const [answer, navigates] of [[false, false], [true, true]]) {
    const page = await open("details", { confirmAnswer: answer });
    const navigation = navigates ? page.waitForURL(/CMD=DELCONTACT/) : null;
    await page.evaluate(() => delcontact("?CMD=DELCONTACT&BOOK=Sales&NID=3&INPOPUP=0", "http://h/?CMD=LIST&BOOK=Sales"));
    if (navigation) {
      await navigation;
      assert.match(page.url(), /\?CMD=DELCONTACT&BOOK=Sales&NID=3&INPOPUP=0&CALLURL=http%3A%2F%2Fh%2F%3FCMD%3DLIST%26BOOK%3DSales$/);
    } else {
      const calls = await page.evaluate(() => window.__calls);
      assert.deepEqual(calls, [["confirm", "Delete Contact?"]]);
      assert.match(page.url(), /\/page\/details$/);
    }
    await page.close();
  }
});

test("editor and details windows open by name at three quarters of the screen", async () => {
  const cases = [
    ["list", "addcontact('?CMD=EDITOR&BOOK=Sales&NID=-1&INPOPUP=1')", "EditContact", /^\?CMD=EDITOR&BOOK=Sales&NID=-1&INPOPUP=1&CALLURL=http%3A%2F%2F127/],
    ["details", "editcontact('?CMD=EDITOR&BOOK=Sales&NID=3&INPOPUP=1')", "EditContact", /^\?CMD=EDITOR&BOOK=Sales&NID=3&INPOPUP=1&CALLURL=/],
    ["search", "open_detail_win('?CMD=DETAILS&BOOK=Sales&NID=3&INPOPUP=1')", "ContactDetails", /^\?CMD=DETAILS&BOOK=Sales&NID=3&INPOPUP=1$/],
  ];
  for (const [name, call, windowName, address] of cases) {
    const page = await open(name);
    const [width, height] = await page.evaluate(() => [Math.round(screen.width * 0.75), Math.round(screen.height * 0.75)]);
    await page.evaluate(call);
    const calls = await page.evaluate(() => window.__calls.filter((c) => c[0] === "open"));
    assert.equal(calls.length, 1, call);
    assert.match(calls[0][1], address);
    assert.equal(calls[0][2], windowName);
    assert.equal(calls[0][3], `width=${width},height=${height},scrollbars=yes,resizable=yes`);
    await page.close();
  }
});

test("the category filter loads the current address with the chosen category", async () => {
  const page = await open("list");
  // The handler's initial category (option 2) is preselected on load.
  assert.equal(await page.evaluate(() => document.getElementById("catfilter").selectedIndex), 1);
  await page.selectOption("#catfilter", { index: 2 });
  const navigation = page.waitForURL(/CATFILTER=Friends%20%26%20family$/);
  await page.click("text=Show");
  await navigation;
  assert.match(page.url(), /\?CMD=LISTTOP&BOOK=Sales&SORTIDX=0&SORTASC=1&ALPHAFILTER=0&TFRAME=_top&ROW=1&CATFILTER=Friends%20%26%20family$/);
  await page.close();
});

test("initSelect focuses the first field and preselects the search group", async () => {
  const cases = [
    ["control-panel-anonymous", "username"],
    ["logon", "username"],
    ["search", "searchtext"],
    ["editor", "FN"],
  ];
  for (const [name, focused] of cases) {
    const page = await open(name);
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), focused, name);
    if (name === "search") assert.equal(await page.evaluate(() => document.getElementById("searchin").value), "1");
    await page.close();
  }
});

test("form checks in the browser refuse bad values with their messages", async () => {
  const cases = [
    ["book-categories", "#ADDCATNAME", "Work,Home", "button[name=Add]", "Category name cannot contain commas"],
    ["book-categories", "#ADDCATNAME", "Customers", "button[name=Add]", "Category name must be unique from other categories"],
    ["book-categories", "#CAT1", "", "button[name=Save]", "Category names must be longer than 0 characters"],
    ["list-columns", "input[name=ORDER2]", "74", "button[name=Save]", "All values for the order must be between 1 and 73"],
    ["new-book", "#BOOKNAME", "my book", "button[name=Create]", "Address book name must consist of only alphanumerics and underscore characters."],
    ["new-user", "#USERNAME", "", "button[name=Create]", "The username must be between 1 and 31 characters long."],
    ["modify-users", "#AREAA", "206", "button[value=Save]", "At least one user must have installation admin rights."],
  ];
  for (const [name, field, value, button, message] of cases) {
    const page = await open(name);
    if (name === "modify-users") await page.uncheck("#ADMIN1");
    await page.fill(field, value);
    await page.click(button);
    const alerts = await page.evaluate(() => window.__calls.filter((c) => c[0] === "alert").map((c) => c[1]));
    assert.deepEqual(alerts, [message], `${name} ${field}`);
    assert.match(page.url(), new RegExp(`/page/${name}$`), "the form was not sent");
    await page.close();
  }
});

test("the result page of a save in the window goes back to the return address", async () => {
  const page = await browser.newPage();
  const navigation = page.waitForURL(/CMD=LIST&BOOK=Sales&NID=3/);
  await page.goto(site.url("saved-in-window"));
  await navigation;
  await page.close();
});
