// Every page, built from its templates with sample values, is valid HTML.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { HtmlValidate } from "html-validate";
import { pages, buildPage } from "./pages.mjs";

// The generated rows and details of the server use font elements and
// width/border attributes, and a table style; everything else is held to
// the recommended rules.
const config = JSON.parse(readFileSync(new URL("./htmlvalidate.json", import.meta.url), "utf8"));
const validator = new HtmlValidate(config);

// The modify-users form sends a hidden OP of MODUSERS before its submit button
// of the same name; the handler reads the first one.
const expected = {
  "modify-users": ['form-dup-name: Duplicate form control name "OP"'],
};

for (const spec of pages) {
  test(`html-validate: ${spec.name}`, async () => {
    const report = await validator.validateString(buildPage(spec), `${spec.name}.html`);
    const messages = report.results.flatMap((result) =>
      result.messages.map((m) => `${m.ruleId}: ${m.message} (line ${m.line}, column ${m.column})`));
    const unexpected = messages.filter((m) => !(expected[spec.name] ?? []).some((e) => m.startsWith(e)));
    assert.deepEqual(unexpected, []);
  });
}

// The console's help page opens in the desktop's browser.
test("html-validate: console help", async () => {
  const help = new URL("../../server/console/help/doc_overview.html", import.meta.url);
  const report = await validator.validateString(readFileSync(help, "utf8"), "doc_overview.html");
  const messages = report.results.flatMap((result) =>
    result.messages.map((m) => `${m.ruleId}: ${m.message} (line ${m.line}, column ${m.column})`));
  assert.deepEqual(messages, []);
});
