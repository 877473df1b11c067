// The Settings, Help, What's new and About panels.
import type { ReactNode } from "react";
import type { BridgeApi } from "./bridge";
import { LANGUAGES, type T } from "./i18n";
import { settingsAction } from "./logic";
import { productPageText, type Settings } from "./model";
import { EffectsBox } from "./EffectsBox";
import { Dialog } from "./widgets";

export type Panel = "settings" | "help" | "whats-new" | "about";

const SETTINGS_ROWS: Array<[keyof Settings, string, string]> = [
  ["start_with_windows", "startWindows", "startWindowsHelp"],
  ["keep_in_tray", "keepTray", "keepTrayHelp"],
  ["reconnect", "reconnect", "reconnectHelp"],
  ["notifications", "notifications", "notificationsHelp"],
];

export function InfoPanel(props: {
  panel: Panel;
  t: T;
  api: BridgeApi;
  locked: boolean;
  checking: boolean;
  onClose: () => void;
  onOpen: (panel: Panel) => void;
  onCheckUpdates: () => void;
}) {
  const { panel, t, api, locked } = props;
  const { snapshot, facts } = api;
  const title =
    panel === "settings"
      ? t("settings")
      : panel === "help"
        ? t("help")
        : panel === "whats-new"
          ? facts
            ? t("releaseTitle", { version: facts.version })
            : t("whatsNew")
          : t("about");
  let body: ReactNode;
  if (panel === "settings") {
    body = (
      <>
        <p className="notice">{t("settingsSaved")}</p>
        <label className="field">
          <span>{t("language")}</span>
          <select value={snapshot.language} disabled={locked} onChange={(e) => void api.act({ type: "language", language: e.target.value })}>
            <option value="automatic">{t("automatic")}</option>
            {LANGUAGES.map((l) => (
              <option key={l.code} value={l.code} lang={l.code}>
                {l.name}
              </option>
            ))}
          </select>
        </label>
        <p className="muted">{t("languageHelp")}</p>
        <EffectsBox api={api} t={t} locked={locked} />
        {SETTINGS_ROWS.map(([key, titleKey, helpKey]) => (
          <label key={key} className="check">
            <input
              type="checkbox"
              checked={snapshot.settings[key]}
              disabled={locked}
              onChange={(e) => void api.act(settingsAction(snapshot.settings, key, e.target.checked))}
            />
            <span>
              <strong>{t(titleKey)}</strong>
              <span className="muted">{t(helpKey)}</span>
            </span>
          </label>
        ))}
      </>
    );
  } else if (panel === "whats-new") {
    body = (
      <>
        <p>
          <strong>Wickerfrond{facts && ` ${facts.version}`}</strong>
        </p>
        <ul>
          <li>{t("inputHelp")}</li>
          <li>{t("connectByAddressHelp")}</li>
          <li>{t("reconnectHelp")}</li>
        </ul>
      </>
    );
  } else if (panel === "about") {
    body = (
      <>
        <p>
          <strong>Wickerfrond</strong>
        </p>
        {facts && <p>{t("version", { version: facts.version })}</p>}
        <p>{t("aboutBody")}</p>
        <p>{t("privacyBody")}</p>
        <p>{t("copyLimits")}</p>
        <p>{t("by")}</p>
        {facts && <p dir="ltr">{productPageText(facts.host)}</p>}
      </>
    );
  } else {
    body = (
      <>
        <p>{t("helpBody")}</p>
        <p>{t("helpInterrupted")}</p>
        <p>{t("cantSee")}</p>
        <p>{t("discoveryHelp")}</p>
        <div className="panel-buttons">
          <button type="button" onClick={() => props.onOpen("whats-new")}>
            {t("whatsNew")}
          </button>
          <button type="button" disabled={locked} onClick={api.feedback}>
            {t("feedback")}
          </button>
          <button type="button" disabled={locked || props.checking} onClick={props.onCheckUpdates}>
            {props.checking ? t("checking") : t("checkUpdates")}
          </button>
          <button type="button" onClick={() => props.onOpen("about")}>
            {t("about")}
          </button>
        </div>
      </>
    );
  }
  return (
    <Dialog key={panel} title={title} onClose={props.onClose} wide closeLabel={t("close")}>
      <div className="panel-body">{body}</div>
    </Dialog>
  );
}
