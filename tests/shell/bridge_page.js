// Drives every command through window.__wf and reports what came back.
(async () => {
  const wf = window.__wf;
  const report = {};
  const attempt = async (name, cmd, args) => {
    try {
      report[name] = { ok: await wf.invoke(cmd, args) };
    } catch (e) {
      report[name] = { err: e, type: typeof e };
    }
  };
  report.native = !!(wf && wf.native);
  report.inline_script_ran = window.inlineScriptRan === true;
  const events = [];
  const unlisten = await wf.listen("sorn-state", (payload) => events.push(payload));
  await attempt("snapshot", "sorn_snapshot");
  await attempt("sync_on", "sorn_action", { action: { type: "sync", enabled: true } });
  for (let i = 0; i < 800 && !events.some((s) => s.enabled === true); i++) {
    await new Promise((r) => setTimeout(r, 25));
  }
  report.state_event = events.find((s) => s.enabled === true) || null;
  if (typeof unlisten === "function") unlisten();
  await attempt("bad_action", "sorn_action", { action: { type: "teleport" } });
  await attempt("missing_action", "sorn_action", {});
  await attempt("unknown", "SORN_SNAPSHOT");
  await attempt("updates", "wicker_updates");
  await attempt("website", "sorn_website");
  await attempt("cancel_preview", "crossing_fx_cancel_preview");
  // A request the program drops unanswered fails as a transport failure (an
  // Error, not a text), so the page shows its own fallback text.
  await attempt("dropped", "test_drop");
  // Messages written by hand: a key written twice is refused, never read as
  // its last value.
  const raw = async (text) => JSON.parse(await window.webkit.messageHandlers.wf.postMessage(text));
  report.repeated = {
    action: await raw('{"cmd":"sorn_action","args":{"action":{"type":"sync","enabled":true,"enabled":false}}}'),
    region: await raw('{"cmd":"crossing_fx_preview","args":{"region":{"x":1,"x":999,"y":0,"width":10,"height":10,"scale":1}}}'),
    cmd: await raw('{"cmd":"sorn_snapshot","cmd":"sorn_action","args":{}}'),
    args: await raw('{"cmd":"sorn_snapshot","args":{},"args":{}}'),
  };
  report.after_repeated = (await wf.invoke("sorn_snapshot")).enabled;
  report.missing_asset_status = await new Promise((resolve) => {
    const img = document.createElement("img");
    img.onload = () => resolve("loaded");
    img.onerror = () => resolve("error");
    img.src = "missing.png";
    document.body.appendChild(img);
  });
  await wf.invoke("test_report", { report });
})();
