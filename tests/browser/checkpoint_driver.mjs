// Drives Debian's Chromium through the checkpoint page for the browser tests and for
// `scripts/demo --browser`. Reads one JSON settings file (argv[2]):
//
//   {"chromium": "/usr/bin/chromium", "userDataDir": "<fresh folder>",
//    "certs": ["<dev>/backend.crt", "<dev>/loopback.crt"],      trusted by their keys only
//    "pageURL": "https://localhost:8443/", "loopbackBase": "https://localhost:47811",
//    "hostRules": "MAP checkpoint.example.test 127.0.0.1",      optional
//    "addressSpaceOverrides": "127.0.0.1:8443=public,...",      optional
//    "grantLocalNetwork": ["https://checkpoint.example.test:8443"],  optional
//    "foreignURL": "https://foreign.example.test:8443/",        optional: a copy of the page on
//                                                               another origin, which tries /token
//                                                               and /status before the page opens
//    "screenshot": "<file>.png", "timeoutMs": 60000}
//
// Writes JSON lines on standard output: {"event": "ready"} once the page says that no
// scanner is found yet (the caller then starts the scanner), and at the end {"event":
// "done", ...} with what the page shows and what the browser's network layer saw of the
// loopback server. Exit status 0 when the page reached an end, 1 otherwise.
import { createHash, X509Certificate } from "node:crypto";
import fs from "node:fs";
import { chromium } from "playwright-core";

const settings = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const deadline = Date.now() + (settings.timeoutMs || 60000);
const emit = (record) => process.stdout.write(JSON.stringify(record) + "\n");

// The base64 SHA-256 of a certificate's SubjectPublicKeyInfo, the value Chromium's SPKI
// allow-list takes.
function spkiHash(file) {
  const der = new X509Certificate(fs.readFileSync(file)).publicKey.export({ type: "spki", format: "der" });
  return createHash("sha256").update(der).digest("base64");
}

const args = [
  "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--ignore-certificate-errors-spki-list=" + settings.certs.map(spkiHash).join(","),
];
if (settings.hostRules) args.push("--host-resolver-rules=" + settings.hostRules);
if (settings.addressSpaceOverrides) args.push("--ip-address-space-overrides=" + settings.addressSpaceOverrides);

// Every request to the loopback server as the network layer saw it, preflights included.
function watchNetwork(session, label, into) {
  const byID = new Map();
  const entry = (id) => {
    if (!byID.has(id)) {
      const e = { tab: label, id };
      byID.set(id, e);
      into.push(e);
    }
    return byID.get(id);
  };
  const loopback = (url) => typeof url === "string" && url.startsWith(settings.loopbackBase);
  session.on("Network.requestWillBeSent", (p) => {
    if (!loopback(p.request.url)) return;
    const e = entry(p.requestId);
    Object.assign(e, { url: p.request.url.slice(settings.loopbackBase.length), method: p.request.method, type: p.type });
  });
  // The extra-info events may come before the request's own event; entries that never
  // get a loopback address are dropped at the end.
  session.on("Network.requestWillBeSentExtraInfo", (p) => {
    const origin = Object.entries(p.headers || {}).find(([k]) => k.toLowerCase() === "origin");
    if (origin) entry(p.requestId).origin = origin[1];
  });
  session.on("Network.responseReceivedExtraInfo", (p) => {
    // Also sent for answers that CORS then hides from the page.
    const e = entry(p.requestId);
    e.status = p.statusCode;
    e.headers = Object.fromEntries(Object.entries(p.headers || {}).map(([k, v]) => [k.toLowerCase(), v]));
  });
  session.on("Network.responseReceived", (p) => {
    if (!byID.has(p.requestId)) return;
    const e = byID.get(p.requestId);
    e.status = e.status ?? p.response.status;
  });
  session.on("Network.loadingFailed", (p) => {
    if (!byID.has(p.requestId)) return;
    const e = byID.get(p.requestId);
    e.failed = p.errorText;
    if (p.corsErrorStatus) e.corsError = p.corsErrorStatus.corsError;
    if (p.blockedReason) e.blocked = p.blockedReason;
  });
}

async function pageState(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent.trim();
    const state = (id) => document.getElementById(id).dataset.state;
    const summary = document.getElementById("summary");
    return {
      connection: { state: state("connection"), text: text("connection") },
      scan: { state: state("scan-status"), text: text("scan-status") },
      conversation: { state: state("conversation"), text: text("conversation") },
      token: text("session-token"),
      summary: summary.hidden ? null : { text: summary.innerText.trim().replace(/\s*\n+\s*/g, "; "), findings: summary.dataset.findings,
                                         infected: summary.dataset.infected },
      rows: [...document.querySelectorAll("#results tbody tr")].map((r) => ({
        Type: r.dataset.type, Name: r.dataset.name, FilePath: r.dataset.path,
        InfectionStatus: r.dataset.infection, QZID: Number(r.dataset.qzid), shown: r.innerText,
      })),
      download: document.getElementById("download").getAttribute("href"),
      bodyText: document.body.innerText,
    };
  });
}

async function waitFor(page, predicate, what) {
  for (;;) {
    const state = await pageState(page);
    if (predicate(state)) return state;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what + "; the page shows " + JSON.stringify(state));
    await page.waitForTimeout(100);
  }
}

// A page of another origin tries the scanner's /token and /status once its server is up.
async function tryFromForeignPage(context, network) {
  const page = await context.newPage();
  const session = await context.newCDPSession(page);
  await session.send("Network.enable");
  watchNetwork(session, "foreign", network);
  await page.goto(settings.foreignURL);
  emit({ event: "ready" });
  const attempts = [];
  for (;;) {
    const outcome = await page.evaluate(async (base) => {
      const tryFetch = async (path, init) => {
        try {
          const r = await fetch(base + path, init);
          return { path, readable: true, status: r.status, body: await r.text() };
        } catch (e) {
          return { path, readable: false, error: String(e) };
        }
      };
      return [await tryFetch("/token", { method: "POST", body: new URLSearchParams({ token: "666000666" }) }),
              await tryFetch("/status", {})];
    }, settings.loopbackBase);
    attempts.push(...outcome);
    const answered = network.filter((e) => e.tab === "foreign" && e.url === "/token" && e.status);
    if (answered.length > 0) break;
    if (Date.now() > deadline) throw new Error("the scanner's server never answered the foreign page");
    await page.waitForTimeout(200);
  }
  return { page, attempts };
}

async function main() {
  const context = await chromium.launchPersistentContext(settings.userDataDir, {
    executablePath: settings.chromium,
    headless: true,
    args,
    viewport: { width: 1000, height: 900 },
    reducedMotion: "reduce",
  });
  const network = [];
  const result = { event: "done" };
  try {
    for (const origin of settings.grantLocalNetwork || []) {
      await context.grantPermissions(["local-network-access"], { origin });
    }
    let foreign = null;
    if (settings.foreignURL) foreign = await tryFromForeignPage(context, network);

    const page = await context.newPage();
    const session = await context.newCDPSession(page);
    await session.send("Network.enable");
    watchNetwork(session, "page", network);
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    await page.goto(settings.pageURL);
    if (!foreign) {
      const first = await waitFor(page, (s) => ["searching", "connected", "error"].includes(s.connection.state),
                                  "the page to look for the scanner");
      if (first.connection.state === "error") throw new Error("the page failed: " + first.connection.text);
      result.before = first;
      emit({ event: "ready" });
    }
    const final = await waitFor(page, (s) => s.conversation.state === "ended" || s.connection.state === "error",
                                "the end of the conversation");
    // The last answers settle before the picture is taken.
    await page.waitForTimeout(300);
    Object.assign(result, { final: await pageState(page), pageErrors: problems });
    if (settings.screenshot) await page.screenshot({ path: settings.screenshot, fullPage: true });
    if (foreign) {
      result.foreignAttempts = foreign.attempts;
      result.foreignState = await pageState(foreign.page);
    }
    result.ok = final.conversation.state === "ended";
  } catch (e) {
    result.ok = false;
    result.error = String(e && e.stack ? e.stack : e);
  } finally {
    result.network = network.filter((e) => e.url !== undefined).map(({ id, ...rest }) => rest);
    emit(result);
    await context.close();
  }
  process.exit(result.ok ? 0 : 1);
}

main().catch((e) => {
  emit({ event: "done", ok: false, error: String(e) });
  process.exit(1);
});
