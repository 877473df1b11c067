// The built page in headless Chromium, against a scripted stand-in for the
// program's bridge.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, readdir } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serve } from "./server.mjs";
import { installMockBridge } from "./mock-bridge.js";

const here = dirname(fileURLToPath(import.meta.url));
const DIST = resolve(process.env.WF_PAGE_DIST ?? join(here, "../../dist"));
const LOCALES = resolve(join(here, "../../../locales"));
const SHOTS = resolve(process.env.WF_SCREENSHOT_DIR ?? join(here, "../../../build/page-screenshots"));
const CHROMIUM = process.env.WF_CHROMIUM ?? "/usr/bin/chromium";

const tables = {};
for (const file of await readdir(LOCALES)) {
  if (file.endsWith(".json")) tables[file.slice(0, -5)] = JSON.parse(await readFile(join(LOCALES, file), "utf8"));
}
const en = tables["en-US"];
assert.ok(en, "the English table is needed");

// A key's text as the page shows it in `language`.
function tr(language, key, params = {}) {
  const text = tables[language]?.[key] ?? en[key];
  assert.ok(text !== undefined, `no text for ${key}`);
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
}
// A peer's name as the page sets it inside a sentence.
const isolated = (name) => `\u2068${name}\u2069`;
function keyOf(englishText) {
  const key = Object.keys(en).find((k) => en[k] === englishText);
  assert.ok(key, `no key for ${englishText}`);
  return key;
}

function device(id, name, state, extra = {}) {
  return { id, name, state, trusted: false, pairing_code: null, approved: false, generation: null, input_capable: true, ...extra };
}

function state(extra = {}) {
  return {
    revision: 0,
    phase: "ready",
    platform: "linux",
    local_name: "Workshop",
    local_addresses: ["192.168.1.14"],
    enabled: true,
    input: { enabled: false, target: null, side: "right", feel: "instant" },
    effects: { style: "portal", intensity: "standard", follow_system: true },
    devices: [],
    notice: null,
    sent: 3,
    received: 5,
    file_status: null,
    settings: { start_with_windows: false, keep_in_tray: true, reconnect: true, notifications: true },
    language: "en-US",
    system_language: "en-US",
    ...extra,
  };
}

const studio = device("gc_" + "a".repeat(64), "Studio", "connected", { trusted: true });
const laptop = device("gc_" + "b".repeat(64), "Laptop", "pairing", { generation: "6f1c1a52-3f0b-4b6e-9a53-2f0d2b6b8e11", pairing_code: "042917" });
const kitchen = device("gc_" + "c".repeat(64), "Kitchen", "discovered");

let browser;
let server;

before(async () => {
  server = await serve(DIST);
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the page with the stand-in bridge; `config.snapshot` answers
// sorn_snapshot unless `config.answers` says otherwise.
async function open(config = {}, { query = "", scale = 1, locale = "en-US", viewport = { width: 1040, height: 720 } } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: scale, locale });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  await page.addInitScript(installMockBridge, { snapshot: state(), ...config });
  await page.goto(server.url + query);
  await page.locator("#root > *").first().waitFor();
  page.problems = problems;
  page.done = async () => {
    assert.deepEqual(problems, [], "the page reported errors");
    await context.close();
  };
  return page;
}

const log = (page) => page.evaluate(() => window.__wfMock.log);
const invokes = async (page, command) => (await log(page)).filter((e) => e.invoke === command).map((e) => e.args);
const actions = async (page) => (await invokes(page, "sorn_action")).map((a) => a.action);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__wfMock.emit(e, p), [event, payload]);
const heading = (page) => page.getByRole("main").getByRole("heading", { level: 1 });

describe("state from the program", () => {
  it("subscribes, then asks for the snapshot, and keeps only newer revisions", async () => {
    const page = await open({ snapshot: state({ local_name: "Desk" }) });
    await page.getByText("Desk", { exact: true }).waitFor();
    assert.deepEqual((await log(page)).slice(0, 3), [{ listen: "sorn-state" }, { listen: "wicker-panel" }, { invoke: "sorn_snapshot", args: null }]);
    await emit(page, "sorn-state", state({ revision: 0, local_name: "Same revision" }));
    await emit(page, "sorn-state", state({ revision: -3, local_name: "Older" }));
    await page.waitForTimeout(100);
    assert.equal(await page.getByText("Desk", { exact: true }).count(), 1);
    await emit(page, "sorn-state", state({ revision: 1, local_name: "Newer" }));
    await page.getByText("Newer", { exact: true }).waitFor();
    await page.done();
  });

  it("shows the defaults until the first snapshot and ignores a late, older reply", async () => {
    const page = await open({ answers: { sorn_snapshot: { hold: true } } });
    await page.getByText(tr("en-US", "waitingApp")).waitFor();
    assert.equal(await page.locator(".this-pc .name").textContent(), tr("en-US", "thisPc"));
    await emit(page, "sorn-state", state({ revision: 5, local_name: "From the event" }));
    await page.getByText("From the event", { exact: true }).waitFor();
    await page.evaluate((s) => window.__wfMock.settle("sorn_snapshot", { resolve: s }), state({ revision: 3, local_name: "Stale reply" }));
    await page.waitForTimeout(100);
    assert.equal(await page.getByText("Stale reply").count(), 0);
    assert.equal(await page.getByText("From the event", { exact: true }).count(), 1);
    await page.done();
  });

  it("shows the status failure when the snapshot cannot be read", async () => {
    const page = await open({ answers: { sorn_snapshot: { reject: { code: 1 } } } });
    await page.getByRole("alert").filter({ hasText: tr("en-US", "statusFailed") }).waitFor();
    await page.done();
  });
});

describe("languages", () => {
  const cases = [
    [{ language: "automatic", system_language: "zh-Hant-HK" }, "zh-TW", "ltr"],
    [{ language: "automatic", system_language: "pt-PT" }, "pt-BR", "ltr"],
    [{ language: "automatic", system_language: "nl-NL" }, "en-US", "ltr"],
    [{ language: "ar", system_language: "de-DE" }, "ar", "rtl"],
    [{ language: "fr-fr", system_language: "ja_JP.UTF-8" }, "ja-JP", "ltr"],
  ];
  for (const [choice, language, dir] of cases) {
    it(`${choice.language} with ${choice.system_language} shows ${language}`, async () => {
      const page = await open({ snapshot: state({ ...choice, devices: [kitchen] }) });
      await page.getByText(tr(language, "discovered")).waitFor();
      // The document's language and direction follow the text, after it is drawn.
      await page
        .waitForFunction(([l, d]) => document.documentElement.lang === l && document.documentElement.dir === d, [language, dir])
        .catch(() => {});
      assert.equal(await page.evaluate(() => document.documentElement.lang), language);
      assert.equal(await page.evaluate(() => document.documentElement.dir), dir);
      assert.equal(await page.getByRole("main").getAttribute("aria-label"), tr(language, "sharingArea"));
      await page.done();
    });
  }

  it("follows the browser's language when the program names none", async () => {
    const page = await open({ snapshot: state({ language: "automatic", system_language: "" }) }, { locale: "ko-KR" });
    await page.getByText(tr("ko-KR", "looking")).waitFor();
    await page.done();
  });
});

describe("actions", () => {
  it("shows a rejection in the page's language and the fallback for a failure without text", async () => {
    const page = await open({
      snapshot: state({ language: "de-DE", devices: [kitchen] }),
      answers: { sorn_action: { reject: "The connection was interrupted." } },
    });
    await page.getByRole("button", { name: /Kitchen/ }).click();
    await page.getByRole("button", { name: tr("de-DE", "connect"), exact: true }).click();
    await page.getByRole("alert").filter({ hasText: tr("de-DE", keyOf("The connection was interrupted.")) }).waitFor();
    assert.deepEqual(await actions(page), [{ type: "connect", id: kitchen.id }]);
    await page.evaluate(() => window.__wfMock.answer("sorn_action", { reject: new Error("no text") }));
    await page.getByRole("button", { name: tr("de-DE", "pause") }).click();
    await page.getByRole("alert").filter({ hasText: tr("de-DE", "actionFailed") }).waitFor();
    await page.done();
  });

  it("sends one request at a time and locks the controls meanwhile", async () => {
    const page = await open({ snapshot: state({ devices: [kitchen] }), answers: { sorn_action: { hold: true } } });
    await page.getByRole("button", { name: /Kitchen/ }).click();
    const pause = page.getByRole("button", { name: tr("en-US", "pause") });
    await pause.click();
    const wait = page.getByRole("button", { name: tr("en-US", "wait") });
    await wait.waitFor();
    assert.equal(await wait.isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: tr("en-US", "connect"), exact: true }).isDisabled(), true);
    await page.evaluate(() => window.__wfMock.settle("sorn_action", { resolve: null }));
    await pause.waitFor();
    assert.equal(await pause.isEnabled(), true);
    assert.deepEqual(await actions(page), [{ type: "sync", enabled: false }]);
    await page.done();
  });

  it("keeps the pairing device selected and sends the exact approve and deny records", async () => {
    const page = await open({ snapshot: state({ devices: [studio, laptop] }) });
    await page.getByRole("button", { name: /Studio/ }).click();
    assert.equal(await heading(page).textContent(), "Laptop");
    assert.equal(await page.getByRole("button", { name: /Laptop/ }).getAttribute("aria-current"), "true");
    const code = page.getByRole("img", { name: tr("en-US", "pairingCode", { code: "0 4 2 9 1 7" }) });
    assert.equal(await code.textContent(), "042 917");
    await page.getByRole("button", { name: tr("en-US", "allow") }).click();
    await page.getByRole("button", { name: tr("en-US", "deny") }).click();
    const sent = (await invokes(page, "sorn_action")).map((a) => JSON.stringify(a));
    assert.deepEqual(sent, [
      `{"action":{"type":"approve","id":"${laptop.id}","generation":"${laptop.generation}","code":"042917"}}`,
      `{"action":{"type":"deny","id":"${laptop.id}","generation":"${laptop.generation}"}}`,
    ]);
    // Once pairing ends, the device the user answered stays selected.
    await emit(page, "sorn-state", state({ revision: 1, devices: [studio, { ...laptop, state: "connected", trusted: true, pairing_code: null, generation: null }] }));
    await page.getByRole("button", { name: tr("en-US", "disconnect") }).waitFor();
    assert.equal(await heading(page).textContent(), "Laptop");
    await page.done();
  });

  it("sends the trimmed address and nothing for a blank one", async () => {
    const page = await open();
    await page.getByText(tr("en-US", "connectByAddress")).click();
    const field = page.getByLabel(tr("en-US", "deviceAddressLabel"));
    const button = page.getByRole("button", { name: tr("en-US", "connectByAddressButton"), exact: true });
    assert.equal(await field.getAttribute("inputmode"), "decimal");
    assert.equal(await field.getAttribute("spellcheck"), "false");
    await field.fill("   ");
    assert.equal(await button.isDisabled(), true);
    await field.press("Enter");
    await field.fill("  10.0.0.9 \t");
    await field.press("Enter");
    await page.waitForTimeout(100);
    assert.deepEqual(await actions(page), [{ type: "connect_address", address: "10.0.0.9" }]);
    await page.done();
  });

  it("chooses keyboard-and-mouse settings for a connected device", async () => {
    const page = await open({ snapshot: state({ devices: [studio], input: { enabled: true, target: studio.id, side: "above", feel: "balanced" } }) });
    await page.getByLabel(tr("en-US", "screenSide")).selectOption("left");
    await page.getByRole("button", { name: tr("en-US", "stopInput") }).click();
    assert.deepEqual(await actions(page), [
      { type: "input", enabled: true, id: studio.id, side: "left", feel: "balanced" },
      { type: "input", enabled: false, id: studio.id, side: "above", feel: "balanced" },
    ]);
    await page.done();
  });
});

describe("text from peers", () => {
  it("shows a hostile device name literally everywhere", async () => {
    const name = `<img src=x onerror="window.__pwned=1">{percent} & <b>bold</b>`;
    const hostile = device(studio.id, name, "trusted", { trusted: true });
    const page = await open({ snapshot: state({ devices: [hostile], file_status: `Receiving from ${name}…`, notice: "<i>{name}</i> not a known text" }) });
    await page.getByRole("button", { name: /bold/ }).click();
    assert.equal(await heading(page).textContent(), name);
    assert.equal(await page.getByRole("status").filter({ hasText: "Receiving" }).first().textContent(), tr("en-US", "receivingFrom", { name: isolated(name) }));
    await page.getByText("<i>{name}</i> not a known text", { exact: true }).waitFor();
    await page.getByRole("button", { name: tr("en-US", "moreActions") }).click();
    await page.getByRole("menuitem", { name: tr("en-US", "forget") }).click();
    const dialog = page.getByRole("dialog");
    assert.equal(await dialog.getByRole("heading").textContent(), tr("en-US", "forgetTitle", { name: isolated(name) }));
    await dialog.getByRole("button", { name: tr("en-US", "forget") }).click();
    assert.deepEqual(await actions(page), [{ type: "forget", id: hostile.id }]);
    assert.equal(await page.locator("img, b, i").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.done();
  });
});

describe("layout in both directions", () => {
  // The minimum and the default window size, and a wide screen.
  const sizes = [
    { width: 820, height: 600 },
    { width: 1040, height: 720 },
    { width: 1900, height: 1000 },
  ];
  const inView = async (page, locator) => {
    const box = await locator.boundingBox();
    const view = page.viewportSize();
    return box !== null && box.x >= 0 && box.y >= 0 && box.x + box.width <= view.width + 0.5 && box.y + box.height <= view.height + 0.5;
  };
  // No element of the page scrolls sideways.
  const sidewaysScroll = (page) =>
    page.evaluate(() =>
      [document.scrollingElement, ...document.querySelectorAll("*")]
        .filter((e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== "hidden" && getComputedStyle(e).overflowX !== "visible")
        .map((e) => e.className || e.tagName),
    );

  for (const language of ["en-US", "ar"]) {
    for (const viewport of sizes) {
      it(`the device menu stays inside the window in ${language} at ${viewport.width} px`, async () => {
        const page = await open({ snapshot: state({ language, devices: [studio, kitchen] }) }, { viewport });
        const more = page.getByRole("button", { name: tr(language, "moreActions") });
        assert.equal(await more.getAttribute("aria-expanded"), "false");
        await more.click();
        assert.equal(await more.getAttribute("aria-expanded"), "true");
        for (const key of ["forget", "block"]) {
          assert.ok(await inView(page, page.getByRole("menuitem", { name: tr(language, key) })), `${key} is cut off`);
        }
        assert.deepEqual(await sidewaysScroll(page), []);
        if (viewport.width !== 820) {
          await mkdir(SHOTS, { recursive: true });
          await page.screenshot({ path: join(SHOTS, `menu-${language}-${viewport.width}.png`) });
        }
        await page.done();
      });

      it(`long and direction-changing names keep the pairing code and Allow in view in ${language} at ${viewport.width} px`, async () => {
        const wide = device(laptop.id, "\uFDFD".repeat(80), "pairing", { generation: laptop.generation, pairing_code: "042917" });
        const tricky = device(studio.id, "\u202Egnp.exe\u202C Alice-PC", "trusted", { trusted: true });
        const page = await open({ snapshot: state({ language, devices: [wide, tricky, kitchen] }) }, { viewport });
        await page.getByRole("img", { name: tr(language, "pairingCode", { code: "0 4 2 9 1 7" }) }).waitFor();
        assert.ok(await inView(page, page.getByRole("img", { name: tr(language, "pairingCode", { code: "0 4 2 9 1 7" }) })), "the code is below the fold");
        assert.ok(await inView(page, page.getByRole("button", { name: tr(language, "allow") })), "Allow is below the fold");
        assert.ok((await heading(page).boundingBox()).height <= 3 * 20 * 1.45 + 2, "the heading is clamped to three lines");
        assert.deepEqual(await sidewaysScroll(page), []);
        // Every peer-controlled name is isolated from the text beside it.
        const isolation = await page.evaluate(() =>
          [...document.querySelectorAll(".device-name, .peer-name")].map((e) => getComputedStyle(e).unicodeBidi),
        );
        assert.ok(isolation.length >= 4 && isolation.every((v) => v === "isolate"), JSON.stringify(isolation));
        if (viewport.width === 1040) {
          await mkdir(SHOTS, { recursive: true });
          await page.screenshot({ path: join(SHOTS, `long-names-${language}.png`) });
        }
        // In the confirmation's title the name's own direction marks stay
        // inside the name: the words before it and the "?" after it keep their
        // places (an unterminated override included).
        const rtl = language === "ar";
        for (const [revision, name] of [[1, "\u202Egnp.exe\u202C Alice-PC"], [2, "\u202Egnp.exe Alice-PC"]]) {
          await emit(page, "sorn-state", state({ revision, language, devices: [{ ...tricky, name }] }));
          await page.getByRole("button", { name: /Alice-PC/ }).click();
          await page.getByRole("button", { name: tr(language, "moreActions") }).click();
          await page.getByRole("menuitem", { name: tr(language, "forget") }).click();
          const title = page.getByRole("dialog").getByRole("heading");
          const order = await title.evaluate((h, n) => {
            const text = h.textContent;
            const rect = (from, to) => {
              const walker = document.createTreeWalker(h, NodeFilter.SHOW_TEXT);
              const node = walker.nextNode();
              const range = document.createRange();
              range.setStart(node, from);
              range.setEnd(node, to);
              return range.getBoundingClientRect();
            };
            const at = text.indexOf(n);
            return { before: rect(0, Math.max(1, at - 1)), name: rect(at, at + n.length), after: rect(text.length - 1, text.length), text };
          }, name);
          assert.ok(order.text.includes(isolated(name)), order.text);
          if (!rtl) {
            assert.ok(order.before.right <= order.name.left + 1 && order.after.left >= order.name.right - 1, JSON.stringify(order));
          } else {
            assert.ok(order.before.left >= order.name.right - 1 && order.after.right <= order.name.left + 1, JSON.stringify(order));
          }
          await page.keyboard.press("Escape");
        }
        await page.done();
      });
    }
  }

  it("names the connect-by-address section's button and its expanded state", async () => {
    const page = await open();
    const toggle = page.getByRole("button", { name: tr("en-US", "connectByAddress") });
    assert.equal(await toggle.getAttribute("aria-expanded"), "false");
    assert.equal(await page.getByLabel(tr("en-US", "deviceAddressLabel")).isVisible(), false);
    await toggle.click();
    assert.equal(await toggle.getAttribute("aria-expanded"), "true");
    assert.equal(await page.getByLabel(tr("en-US", "deviceAddressLabel")).isVisible(), true);
    const controlled = await toggle.getAttribute("aria-controls");
    assert.equal(await page.locator(`#${controlled}`).isVisible(), true);
    // The menus' buttons are expandable push buttons, never pop-up choices.
    for (const button of await page.locator(".menu-button").all()) {
      assert.equal(await button.getAttribute("aria-haspopup"), null);
    }
    await page.done();
  });
});

describe("keyboard", () => {
  it("closes a dialog with Escape and gives the focus back", async () => {
    const page = await open({ snapshot: state({ devices: [kitchen] }) });
    const uninstall = page.getByRole("button", { name: tr("en-US", "uninstall"), exact: true });
    await uninstall.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: tr("en-US", "uninstallTitle") });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), tr("en-US", "cancel"));
    // The page behind a modal dialog is out of reach.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => !!document.activeElement.closest("dialog")), true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), tr("en-US", "uninstall"));
    assert.deepEqual(await invokes(page, "sorn_uninstall"), []);
    await page.done();
  });

  it("reaches every control with Tab", async () => {
    const page = await open({ snapshot: state({ devices: [studio, kitchen] }) });
    await page.getByText(tr("en-US", "connectByAddress")).click();
    await page.locator("body").focus();
    const reached = new Set();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      reached.add(
        await page.evaluate(() => {
          const e = document.activeElement;
          return e.getAttribute("aria-label") ?? e.labels?.[0]?.textContent ?? e.textContent.trim();
        }),
      );
    }
    for (const expected of [
      tr("en-US", "settings"),
      tr("en-US", "website"),
      "Studio" + tr("en-US", "connected"),
      "Kitchen" + tr("en-US", "discovered"),
      tr("en-US", "connectByAddress"),
      tr("en-US", "deviceAddressLabel"),
      tr("en-US", "disconnect"),
      tr("en-US", "moreActions"),
      tr("en-US", "pause"),
      tr("en-US", "startInput"),
      tr("en-US", "uninstall"),
    ]) {
      assert.ok([...reached].some((r) => r.replace(/\s+/g, "") === expected.replace(/\s+/g, "")), `Tab does not reach ${expected}`);
    }
    await page.done();
  });

  it("opens Help from the program's panel event and ignores other names", async () => {
    const page = await open();
    await emit(page, "wicker-panel", "nonsense");
    await page.waitForTimeout(100);
    assert.equal(await page.getByRole("dialog").count(), 0);
    await emit(page, "wicker-panel", "help");
    await page.getByRole("dialog", { name: tr("en-US", "help") }).waitFor();
    await page.done();
  });
});

describe("the program's version and maker's host", () => {
  it("shows the ones the program names and its failure to open the site in the page's language", async () => {
    const failure = "Wickerfrond could not open the website. Visit other.example/wickerfrond/ in your browser.";
    const page = await open({
      version: "7.8.9",
      host: "other.example",
      snapshot: state({ language: "es-ES" }),
      answers: { sorn_website: { reject: failure } },
    });
    const website = page.getByRole("button", { name: tr("es-ES", "website"), exact: true });
    assert.equal((await website.textContent()).trim(), "other.example/wickerfrond/ ↗");
    assert.equal(await page.locator(".brand .version").textContent(), "7.8.9");
    await website.click();
    await page.getByRole("alert").getByText(tr("es-ES", "websiteFailed", { host: "other.example" })).waitFor();
    assert.equal((await invokes(page, "sorn_website")).length, 1);
    await page.getByRole("button", { name: tr("es-ES", "help"), exact: true }).first().click();
    await page.getByRole("menuitem", { name: tr("es-ES", "about") }).click();
    await page.getByText(tr("es-ES", "version", { version: "7.8.9" })).waitFor();
    await page.getByRole("dialog").getByText("other.example/wickerfrond/", { exact: true }).waitFor();
    await page.done();
  });
});

describe("outside the program", () => {
  it("without a bridge, shows the preview note and locks the controls", async () => {
    const page = await open({ bridge: false, snapshot: state({ devices: [kitchen] }) });
    await page.getByText(tr("en-US", "browserPreview")).waitFor();
    await page.getByText(tr("en-US", "desktopRequired")).waitFor();
    for (const name of ["website", "uninstall", "resume"]) {
      assert.equal(await page.getByRole("button", { name: tr("en-US", name), exact: true }).isDisabled(), true, name);
    }
    // No program to name its version or its maker's host.
    assert.equal((await page.locator(".brand").textContent()).trim(), "Wickerfrond");
    assert.equal(await page.locator(".brand .version").count(), 0);
    assert.equal((await page.getByRole("button", { name: tr("en-US", "website"), exact: true }).textContent()).trim(), "↗");
    await page.done();
  });

  it("with a bridge that is not the program's, sends nothing", async () => {
    const page = await open({ native: false });
    await page.getByText(tr("en-US", "browserPreview")).waitFor();
    await page.getByRole("button", { name: tr("en-US", "settings") }).click();
    assert.equal(await page.getByLabel(tr("en-US", "language")).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: tr("en-US", "fxPreview") }).isDisabled(), true);
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: tr("en-US", "help"), exact: true }).first().click();
    for (const item of ["feedback", "checkUpdates"]) {
      assert.equal(await page.getByRole("menuitem", { name: tr("en-US", item) }).isDisabled(), true, item);
    }
    assert.deepEqual(await log(page), []);
    await page.done();
  });
});

describe("effects preview", () => {
  it("sends the stage in physical pixels at device scale 1.5", async () => {
    const page = await open({}, { scale: 1.5 });
    await page.getByRole("button", { name: tr("en-US", "settings") }).click();
    await page.getByRole("button", { name: tr("en-US", "fxPreview") }).click();
    await page.waitForFunction(() => window.__wfMock.log.some((e) => e.invoke === "crossing_fx_preview"));
    const [{ region }] = await invokes(page, "crossing_fx_preview");
    const rect = await page.getByTestId("fx-stage").evaluate((e) => e.getBoundingClientRect().toJSON());
    assert.deepEqual(region, {
      x: Math.round(rect.x * 1.5),
      y: Math.round(rect.y * 1.5),
      width: Math.round(rect.width * 1.5),
      height: Math.round(rect.height * 1.5),
      scale: 1.5,
    });
    assert.equal(rect.height, 156);
    await page.done();
  });

  it("marks a failed preview, and a style change cancels it and sends follow_system on", async () => {
    const page = await open({
      snapshot: state({ effects: { style: "ripple", intensity: "vivid", follow_system: false } }),
      answers: { crossing_fx_preview: { reject: "The local preview area is not available." } },
    });
    await page.getByRole("button", { name: tr("en-US", "settings") }).click();
    await page.getByRole("button", { name: tr("en-US", "fxPreview") }).click();
    await page.getByText(tr("en-US", "fxPreviewUnavailable")).waitFor();
    await page.getByLabel(tr("en-US", "fxStyle")).selectOption("off");
    await page.getByText(tr("en-US", "fxPreviewHelp")).waitFor();
    assert.equal((await invokes(page, "crossing_fx_cancel_preview")).length, 1);
    assert.deepEqual(await actions(page), [{ type: "effects", preferences: { style: "off", intensity: "vivid", follow_system: true } }]);
    await emit(page, "sorn-state", state({ revision: 1, effects: { style: "off", intensity: "vivid", follow_system: true } }));
    await page.getByText(tr("en-US", "fxDisabled")).waitFor();
    assert.equal(await page.getByLabel(tr("en-US", "fxIntensity")).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: tr("en-US", "fxPreview") }).isDisabled(), true);
    await page.done();
  });
});

describe("update check and notice window", () => {
  it("shows an available update in the page's language and opens the product page", async () => {
    const page = await open({ snapshot: state({ language: "fr-FR" }), answers: { wicker_updates: { resolve: { message: "Wickerfrond 0.4.0 is available.", available: true } } } });
    await page.getByRole("button", { name: tr("fr-FR", "help"), exact: true }).first().click();
    await page.getByRole("menuitem", { name: tr("fr-FR", "checkUpdates") }).click();
    await page.getByText(tr("fr-FR", "updateAvailable", { version: "0.4.0" })).waitFor();
    await page.getByRole("button", { name: tr("fr-FR", "viewUpdate") }).click();
    assert.equal((await invokes(page, "sorn_website")).length, 1);
    await page.done();
  });

  it("shows the file status in the notice window", async () => {
    const page = await open({ snapshot: state({ language: "ja-JP", file_status: "Receiving 3 files · 40%" }) }, { query: "?toast=1" });
    await page.getByText(tr("ja-JP", "receivingFiles", { count: 3, percent: 40 })).waitFor();
    assert.equal(await page.locator("strong").textContent(), "Wickerfrond");
    await page.done();
  });
});

describe("screenshots", () => {
  // Whether `text` is drawn with real glyphs rather than the missing-glyph box.
  const drawsGlyphs = (page, text) =>
    page.evaluate((sample) => {
      const draw = (s) => {
        const canvas = document.createElement("canvas");
        canvas.width = 200;
        canvas.height = 40;
        const ctx = canvas.getContext("2d");
        ctx.font = getComputedStyle(document.body).font;
        ctx.fillText(s, 4, 28);
        return canvas.toDataURL();
      };
      const missing = draw("\u{10FFFD}".repeat([...sample].length));
      return [...sample].every((c) => draw(c) !== draw("\u{10FFFD}")) && draw(sample) !== missing;
    }, text);

  for (const language of ["en-US", "de-DE", "ar", "ja-JP"]) {
    it(`main view in ${language}`, async () => {
      await mkdir(SHOTS, { recursive: true });
      const devices = [studio, laptop, kitchen, device("gc_" + "d".repeat(64), "Reception", "offline", { trusted: true })];
      const page = await open({
        snapshot: state({ language, devices, input: { enabled: true, target: studio.id, side: "left", feel: "balanced" }, file_status: "Receiving 2 files · 63%" }),
      });
      await page.getByText(tr(language, "compare"), { exact: true }).waitFor();
      await page.screenshot({ path: join(SHOTS, `main-${language}-pairing.png`) });
      await emit(page, "sorn-state", state({ revision: 1, language, devices: devices.filter((d) => d !== laptop), input: { enabled: true, target: studio.id, side: "left", feel: "balanced" } }));
      await page.getByRole("heading", { name: tr(language, "inputTitle") }).waitFor();
      await page.screenshot({ path: join(SHOTS, `main-${language}-connected.png`) });
      await page.getByRole("button", { name: tr(language, "settings") }).click();
      await page.getByRole("heading", { name: tr(language, "fxTitle") }).waitFor();
      await page.screenshot({ path: join(SHOTS, `settings-${language}.png`) });
      if (language === "ja-JP" || language === "ar") {
        for (const key of ["compare", "connected", "settings"]) {
          assert.ok(await drawsGlyphs(page, tr(language, key).replace(/\s/g, "")), `${language} ${key} is drawn without glyphs`);
        }
      }
      await page.done();
    });
  }
});
