// Serves the sample pages on a loopback port and starts Debian's Chromium.
// Every address that is not a sample page (the links and frames of the
// pages) answers with a small blank page, so nothing leaves the machine.
import http from "node:http";
import { chromium } from "playwright-core";
import { pages, buildPage } from "./pages.mjs";

const blank = '<!DOCTYPE html><html lang="en"><head><title>Blank</title></head><body><main><h1>Blank</h1></main></body></html>';

const framed = {
  MAINSAMPLE: "sample-main",
  DETAILSSAMPLE: "sample-details",
  EDITORSSAMPLE: "sample-editor",
  LISTTOP: "list",
  DETAILS: "details",
};

export async function startServer() {
  const built = new Map(pages.map((spec) => [spec.name, buildPage(spec)]));
  const server = http.createServer((request, response) => {
    const address = new URL(request.url, "http://127.0.0.1");
    let name = address.pathname.startsWith("/page/") ? address.pathname.slice("/page/".length) : null;
    // Queries are the pages' own links and frames: answer the frames with the
    // pages they would show, everything else with the blank page.
    if (address.search) name = framed[address.searchParams.get("OP") ?? address.searchParams.get("CMD")] ?? null;
    const body = name && built.has(name) ? built.get(name) : blank;
    response.writeHead(200, { "Content-Type": "text/html; charset=windows-1252" });
    response.end(Buffer.from(body, "latin1"));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { server, url: (name) => `http://127.0.0.1:${port}/page/${name}` };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}
