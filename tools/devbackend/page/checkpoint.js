// The checkpoint page: finds the scanner the user has started on this computer, hands it
// the session's user token and shows the scan as it goes. It talks to the scanner's
// loopback server only through /identify, /token, /status and /complete, with simple
// requests (GET, or POST with a form body), so that no CORS preflight is needed.
"use strict";

(function () {
  const POLL_MS = 1000;          // /identify and /status, about once a second
  const LOST_AFTER = 3;          // failed status polls in a row before the page says so
  const REQUEST_LIMIT_MS = 20000;
  const TOKEN_TRIES = 5;

  const SCANNER_NAMES = {
    CHROME_EXT: "Chrome extensions",
    FIREFOX_EXT: "Firefox extensions",
    RECENT_DOWNLOADS: "Recent downloads",
  };
  const STATUS_TEXT = {
    SCANNER_STATUS_INIT: "The scanner is getting ready\u2026",
    SCANNER_STATUS_SCANNING: "Scanning\u2026",
    SCANNER_STATUS_COMPLETE: "The scan is complete.",
    SCANNER_STATUS_ERROR: "The scanner ran into an error and stopped.",
  };

  const el = (id) => document.getElementById(id);
  const ui = {
    token: el("session-token"),
    downloadName: el("download-name"),
    connection: el("connection"),
    scanStatus: el("scan-status"),
    results: el("results"),
    rows: el("results").querySelector("tbody"),
    noResults: el("no-results"),
    summary: el("summary"),
    conversation: el("conversation"),
    endEarly: el("end-early"),
  };

  const page = {
    base: "",            // https://<loopback host>:<port>
    token: "",
    searchStart: 0,
    timer: 0,
    inFlight: null,      // the running status poll's promise
    finished: false,     // no more requests, whatever comes
    userEnded: false,
    failures: 0,
    seen: new Set(),     // result keys already shown
  };

  function say(node, state, text) {
    node.dataset.state = state;
    node.textContent = text;
  }

  // Nothing of the token is shown in full: at most its last two characters.
  function maskToken(token) {
    if (!token) return "none";
    const tail = token.length >= 6 ? token.slice(-2) : "";
    return "\u2022\u2022\u2022\u2022" + tail;
  }

  // One request to the scanner's server. Resolves to {ok: true, data} or to {ok: false,
  // reason, status} ("network": no answer, "http": a status other than 200, "json": a
  // body that is not the JSON object expected).
  async function call(path, options = {}) {
    const abort = new AbortController();
    const limit = setTimeout(() => abort.abort(), REQUEST_LIMIT_MS);
    let response;
    try {
      response = await fetch(page.base + path, {
        method: options.body ? "POST" : "GET",
        body: options.body,
        cache: "no-store",
        credentials: "omit",
        referrerPolicy: "no-referrer",
        signal: abort.signal,
      });
    } catch (e) {
      clearTimeout(limit);
      return { ok: false, reason: "network" };
    }
    try {
      if (response.status !== 200) return { ok: false, reason: "http", status: response.status };
      const data = JSON.parse(await response.text());
      if (data === null || typeof data !== "object") return { ok: false, reason: "json" };
      return { ok: true, data };
    } catch (e) {
      return { ok: false, reason: "json" };
    } finally {
      clearTimeout(limit);
    }
  }

  function later(step, ms) {
    clearTimeout(page.timer);
    if (!page.finished) page.timer = setTimeout(step, ms);
  }

  // ---- finding the scanner ----

  async function identify() {
    const waited = Date.now() - page.searchStart;
    const answer = await call("/identify?wait_time=" + waited);
    if (page.finished) return;
    if (!answer.ok || answer.data.Status !== "OK") {
      say(ui.connection, "searching",
          "No scanner found yet. Run the scanner you downloaded; this page looks for it every second.");
      return later(identify, POLL_MS);
    }
    const scannerID = String(answer.data.ScannerID || "");
    const session = String(answer.data.SessionID || "");
    if (session && session !== page.token) {
      say(ui.connection, "refused",
          "A scanner is running for another session. Close it and run the scanner from this page.");
      return later(identify, 2 * POLL_MS);
    }
    say(ui.connection, "found", "Scanner " + scannerID + " found. Handing over your session\u2026");
    if (session === page.token) return connected(scannerID);
    handOver(scannerID, 1);
  }

  async function handOver(scannerID, attempt) {
    const answer = await call("/token", { body: new URLSearchParams({ token: page.token }) });
    if (page.finished) return;
    if (answer.ok && answer.data.Status === "OK") return connected(scannerID);
    if (!answer.ok && answer.reason === "network") {
      say(ui.connection, "searching", "The scanner stopped answering before it took the session. Looking for it again\u2026");
      return later(identify, POLL_MS);
    }
    if (attempt >= TOKEN_TRIES) {
      return say(ui.connection, "error", "The scanner did not accept the session. Reload the page to try again.");
    }
    later(() => handOver(scannerID, attempt + 1), POLL_MS);
  }

  function connected(scannerID) {
    say(ui.connection, "connected", "Connected to scanner " + scannerID + " for your session.");
    say(ui.conversation, "active", "");
    ui.endEarly.hidden = false;
    pollStatus();
  }

  // ---- the scan ----

  function pollStatus() {
    page.inFlight = call("/status").then(onStatus);
  }

  function onStatus(answer) {
    page.inFlight = null;
    if (page.finished) return;
    if (!answer.ok) {
      page.failures += 1;
      if (answer.reason === "network" && page.failures >= LOST_AFTER) {
        say(ui.scanStatus, "lost", "The scanner stopped answering. If it is still running, this page reconnects by itself.");
      } else if (answer.reason === "http" && answer.status === 503) {
        say(ui.scanStatus, "waiting", "The scanner is busy; asking again\u2026");
      } else if (answer.reason !== "network") {
        say(ui.scanStatus, "error", "The scanner gave an answer this page cannot read; asking again\u2026");
      }
      return later(pollStatus, page.failures >= LOST_AFTER ? 2 * POLL_MS : POLL_MS);
    }
    page.failures = 0;
    const status = String(answer.data.ScannerStatus || "");
    const results = Array.isArray(answer.data.Results) ? answer.data.Results : [];
    showResults(results);
    if (status === "SCANNER_STATUS_COMPLETE") {
      // This answer has released the scanner: no further request, /complete included.
      say(ui.scanStatus, "complete", STATUS_TEXT[status]);
      finish(results, "complete");
      return;
    }
    if (page.userEnded) return sendComplete();
    if (status === "SCANNER_STATUS_ERROR") {
      say(ui.scanStatus, "error", STATUS_TEXT[status]);
      // An error status releases nothing, so the page ends the conversation itself.
      return sendComplete("error");
    }
    say(ui.scanStatus, "scanning", STATUS_TEXT[status] || "The scanner reports: " + status);
    later(pollStatus, POLL_MS);
  }

  function resultKey(r) {
    return [r.Type, r.FilePath, r.Name, r.InfectionStatus].join("\u0000");
  }

  function showResults(results) {
    ui.results.hidden = results.length === 0;
    ui.noResults.hidden = results.length !== 0;
    const rows = results.map((r) => {
      const row = document.createElement("tr");
      const key = resultKey(r);
      if (!page.seen.has(key)) row.className = "new";
      row.dataset.type = String(r.Type || "");
      row.dataset.name = String(r.Name || "");
      row.dataset.path = String(r.FilePath || "");
      row.dataset.infection = String(r.InfectionStatus || "");
      row.dataset.qzid = String(r.QZID ?? "");

      const scanner = document.createElement("td");
      scanner.textContent = SCANNER_NAMES[r.Type] || String(r.Type || "");
      const item = document.createElement("td");
      item.textContent = String(r.Name || "");
      if (r.FilePath && r.FilePath !== r.Name) {
        const path = document.createElement("span");
        path.className = "path";
        path.textContent = String(r.FilePath);
        item.appendChild(path);
      }
      const infection = document.createElement("td");
      const badge = document.createElement("span");
      const text = String(r.InfectionStatus || "unknown");
      badge.className = "badge " + (text === "INFECTED" ? "infected" : "other");
      badge.textContent = text === "INFECTED" ? "Infected" : text;
      infection.appendChild(badge);
      row.append(scanner, item, infection);
      return row;
    });
    for (const r of results) page.seen.add(resultKey(r));
    ui.rows.replaceChildren(...rows);
  }

  function finish(results, how) {
    page.finished = true;
    clearTimeout(page.timer);
    ui.endEarly.hidden = true;
    if (how === "complete") {
      const infected = results.filter((r) => r.InfectionStatus === "INFECTED").length;
      const byScanner = {};
      for (const r of results) byScanner[r.Type] = (byScanner[r.Type] || 0) + 1;
      const heading = document.createElement("h3");
      heading.textContent = results.length === 0
        ? "Scan complete: nothing harmful was found."
        : "Scan complete: " + results.length + " finding" + (results.length === 1 ? "" : "s") +
          ", " + infected + " infected.";
      const list = document.createElement("ul");
      for (const [type, count] of Object.entries(byScanner)) {
        const item = document.createElement("li");
        item.dataset.type = type;
        item.textContent = (SCANNER_NAMES[type] || type) + ": " + count;
        list.appendChild(item);
      }
      ui.summary.replaceChildren(heading, list);
      ui.summary.dataset.findings = String(results.length);
      ui.summary.dataset.infected = String(infected);
      ui.summary.hidden = false;
    }
    say(ui.conversation, "ended", how === "complete"
      ? "The conversation with the scanner has ended; the scanner closes by itself."
      : how === "user"
        ? "You ended the checkpoint. The conversation with the scanner has ended."
        : "The conversation with the scanner has ended.");
  }

  async function sendComplete(why = "user") {
    page.finished = true;
    clearTimeout(page.timer);
    ui.endEarly.hidden = true;
    const answer = await call("/complete");
    if (!answer.ok) {
      say(ui.conversation, "ended",
          "The scanner did not answer the end of the conversation; it closes by itself within a minute.");
      return;
    }
    finish([], why);
  }

  ui.endEarly.addEventListener("click", () => {
    page.userEnded = true;
    ui.endEarly.disabled = true;
    // A poll on its way may still bring the completion, which releases the scanner by
    // itself; otherwise the poll's answer sends /complete.
    if (page.inFlight) return;
    say(ui.scanStatus, "ended", "Ending the checkpoint\u2026");
    sendComplete();
  });

  // ---- start ----

  async function start() {
    let session;
    try {
      const response = await fetch("checkpoint/session", { cache: "no-store" });
      if (response.status !== 200) throw new Error("status " + response.status);
      session = await response.json();
    } catch (e) {
      return say(ui.connection, "error", "This checkpoint could not load its session. Reload the page to try again.");
    }
    if (!session.loopback_host || !session.local_server_port || !session.user_token) {
      return say(ui.connection, "error", "This checkpoint has no session to hand to a scanner.");
    }
    page.base = "https://" + session.loopback_host + ":" + session.local_server_port;
    page.token = String(session.user_token);
    ui.token.textContent = maskToken(page.token);
    if (session.scanner_file) ui.downloadName.textContent = session.scanner_file;
    page.searchStart = Date.now();
    identify();
  }

  start();
})();
