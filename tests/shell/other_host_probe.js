// Runs beside the real page in the program's window: reads the version and
// product page it shows, switches to German, presses the website button and
// reads the warning the program's answer turns into; then reports.
(async () => {
  const wf = window.__wf;
  const wait = async (check) => {
    for (let i = 0; i < 1200; i++) {
      const value = check();
      if (value) return value;
      await new Promise((r) => setTimeout(r, 25));
    }
    return null;
  };
  const report = { bridge_version: wf && wf.version, bridge_host: wf && wf.host };
  const link = await wait(() => document.querySelector("button.website bdi"));
  report.shown_page = link ? link.textContent : null;
  const version = document.querySelector(".brand .version");
  report.shown_version = version ? version.textContent : null;
  report.german = !!(await wait(() => document.documentElement.lang === "de-DE"));
  const button = document.querySelector("button.website");
  if (button) button.click();
  const alert = await wait(() => document.querySelector("[role=alert]"));
  report.warning = alert ? alert.textContent : null;
  await wf.invoke("test_report", { report });
})();
